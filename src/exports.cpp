// SPDX-License-Identifier: MIT
// The C boundary: each export forwards to its subsystem. Nothing internal,
// no C++ exception in particular, crosses it.
#include <new>

#include "catalogue/maintenance.h"
#include "delivery/delivery.h"
#include "frame/library.h"
#include "selection/resolution.h"
#include "selection/selection_store.h"
#include "zurocontrol.h"

namespace {

template <typename Call>
int32_t Guarded(Call call) noexcept {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    } catch (...) {
        return StatusRegistryError;
    }
}

}  // namespace

extern "C" {

ZC_API int32_t ZC_CALL ZCInitialise(void) { return Guarded([] { return zc::ZCInitialise(); }); }
ZC_API int32_t ZC_CALL ZCUninitialise(void) { return Guarded([] { return zc::ZCUninitialise(); }); }
ZC_API int32_t ZC_CALL GetZuroControlVersion(int32_t* major, int32_t* minor) {
    return Guarded([=] { return zc::GetZuroControlVersion(major, minor); });
}
ZC_API int32_t ZC_CALL RegisterChangeCallback(ZCChangeCallback callback, uint32_t user_value) {
    return Guarded([=] { return zc::RegisterChangeCallback(callback, user_value); });
}

ZC_API int32_t ZC_CALL FilterGetClass(int32_t* out) { return Guarded([=] { return zc::FilterGetClass(out); }); }
ZC_API int32_t ZC_CALL FilterGetSampleRate(int32_t* out) {
    return Guarded([=] { return zc::FilterGetSampleRate(out); });
}
ZC_API int32_t ZC_CALL FilterGetSpkModel(char* out) { return Guarded([=] { return zc::FilterGetSpkModel(out); }); }
ZC_API int32_t ZC_CALL FilterGetRoomID(int32_t* out) { return Guarded([=] { return zc::FilterGetRoomID(out); }); }
ZC_API int32_t ZC_CALL FilterGetEffectID(int32_t* out) {
    return Guarded([=] { return zc::FilterGetEffectID(out); });
}
ZC_API int32_t ZC_CALL FilterSetClass(int32_t value) { return Guarded([=] { return zc::FilterSetClass(value); }); }
ZC_API int32_t ZC_CALL FilterSetSampleRate(int32_t value) {
    return Guarded([=] { return zc::FilterSetSampleRate(value); });
}
ZC_API int32_t ZC_CALL FilterSetSpkModel(const char* value) {
    return Guarded([=] { return zc::FilterSetSpkModel(value); });
}
ZC_API int32_t ZC_CALL FilterSetRoomID(int32_t value) { return Guarded([=] { return zc::FilterSetRoomID(value); }); }
ZC_API int32_t ZC_CALL FilterSetEffectID(int32_t value) {
    return Guarded([=] { return zc::FilterSetEffectID(value); });
}
ZC_API int32_t ZC_CALL FilterIsValid(int32_t* valid) { return Guarded([=] { return zc::FilterIsValid(valid); }); }

ZC_API int32_t ZC_CALL InstallFilters(const char* package_path, const char* source_directory, int32_t overwrite) {
    return Guarded([=] { return zc::InstallFilters(package_path, source_directory, overwrite); });
}
ZC_API int32_t ZC_CALL UninstallFilters(void) { return Guarded([] { return zc::UninstallFilters(); }); }
ZC_API int32_t ZC_CALL UninstallFiltersByClass(int32_t filter_class) {
    return Guarded([=] { return zc::UninstallFiltersByClass(filter_class); });
}

ZC_API int32_t ZC_CALL THRegisterLoadFilter(ZCLoadFilterCallback callback) {
    return Guarded([=] { return zc::THRegisterLoadFilter(callback); });
}
ZC_API int32_t ZC_CALL THRequestCurrentFilter(void) { return Guarded([] { return zc::THRequestCurrentFilter(); }); }

}  // extern "C"
