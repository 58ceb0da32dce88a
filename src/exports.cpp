// SPDX-License-Identifier: MIT
// The C boundary. Each export is one row of export_list.h: its guard (the
// started check, the registry mutex with a write group on the selection's
// root) is taken here and nowhere else, then the internal function runs.
// Nothing internal, no C++ exception in particular, crosses it.
#include <new>
#include <tuple>
#include <type_traits>

#include "core/library_state.h"
#include "core/registry.h"
#include "delivery/delivery.h"
#include "export_list.h"
#include "installation/maintenance.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/watcher.h"
#include "selection/resolution.h"
#include "selection/selection_store.h"
#include "zurocontrol.h"

namespace {

enum class Guard { Unchecked, Started, Peeked, Locked, ClearedLocked };

template <typename Function, typename Arguments>
int32_t Call(Function function, Arguments& arguments) {
    if constexpr (std::is_void_v<decltype(std::apply(function, arguments))>) {
        std::apply(function, arguments);
        return StatusOk;
    } else {
        return std::apply(function, arguments);
    }
}

template <Guard guard, typename Function, typename... Arguments>
int32_t Run(Function function, std::tuple<Arguments...> arguments) noexcept {
    try {
        if constexpr (guard == Guard::ClearedLocked) *std::get<0>(arguments) = 0;
        if constexpr (guard != Guard::Unchecked) {
            if (!zc::IsStarted()) return StatusNotInitialised;
        }
        if constexpr (guard == Guard::Peeked) {
            // A value the host knows needs no lock to be what a read under
            // it would find: every export commits its writes to the
            // selection in one transaction, and the host knows nothing
            // from an announced change until it is counted.
            if (std::apply([function](auto... out) { return zc::PeekReader(function, out...); }, arguments))
                return StatusOk;
        }
        if constexpr (guard == Guard::Peeked || guard == Guard::Locked || guard == Guard::ClearedLocked) {
            zc::RegistryMutexLock lock;
            // The export's selection writes (a setter's attribute and the
            // filter it designates) commit together, before the mutex is
            // released; each write still succeeds or fails alone.
            zc::WriteGroup selection(zc::RootCurrentUser());
            const int32_t status = Call(function, arguments);
            // Writes the call reported done but the store then lost are a
            // registry failure, as a write failing by itself would be.
            if (selection.End() != 0 && (status == StatusOk || status == StatusSelectionUnchanged ||
                                         status == StatusNoMatchingFilter))
                return StatusRegistryError;
            return status;
        } else {
            return Call(function, arguments);
        }
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    } catch (...) {
        return StatusRegistryError;
    }
}

}  // namespace

extern "C" {

#define ZC_DEFINE_EXPORT(name, guard, parameters, arguments, internal) \
    ZC_API int32_t ZC_CALL name parameters {                            \
        return Run<Guard::guard>(zc::internal, std::make_tuple arguments); \
    }
ZC_EXPORT_LIST(ZC_DEFINE_EXPORT)
#undef ZC_DEFINE_EXPORT

}  // extern "C"
