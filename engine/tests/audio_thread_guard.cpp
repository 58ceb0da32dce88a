// SPDX-License-Identifier: MIT
#include "audio_thread_guard.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace zc::engine::test {
namespace {

// Static TLS of the executable: reading it allocates nothing.
thread_local bool t_counting = false;
// Totals over all threads, never set back to zero: a caller reads them before and after the code
// under test and compares.
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_waits{0};

// Runs inside malloc itself, so it must neither allocate nor lock. Relaxed order is enough, as the
// counts publish no other data.
void CountAllocation() {
    if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] void CountWait() {
    if (t_counting) g_waits.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The flag is a plain bool, not a depth, so scopes must not be nested: the end of an inner one
// would stop the counting for the outer one too.
AudioThreadScope::AudioThreadScope() { t_counting = true; }
AudioThreadScope::~AudioThreadScope() { t_counting = false; }

// Two separate loads, not one snapshot: read them while no thread is inside a scope.
AudioThreadEvents CountedAudioThreadEvents() { return {g_allocations.load(), g_waits.load()}; }

// Building the text may allocate, so call this outside a scope or it counts itself.
std::string Show(const AudioThreadEvents& events) {
    return std::to_string(events.allocations) + " allocation(s), " + std::to_string(events.waits) +
           " lock(s), wait(s) or write(s)";
}

}  // namespace zc::engine::test

using zc::engine::test::CountAllocation;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

// The sanitizer runtime owns malloc and the locking functions; it reports
// allocations through hooks instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                                         void (*on_free)(const volatile void*));
namespace {
void OnMalloc(const volatile void*, size_t) { CountAllocation(); }
// A release counts like an allocation, so one malloc and its free make two events.
void OnFree(const volatile void*) { CountAllocation(); }
// Initialising this constant is what installs the hooks, before main; the value itself is not
// used.
[[maybe_unused]] const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace

bool zc::engine::test::CountsWaits() { return false; }

#else

// The executable's definitions come first in symbol lookup, so the plugin,
// zita-convolver, its FFTW and libstdc++ all come through here.
extern "C" {
// glibc's own entry points. Calling them directly needs no dlsym, which may allocate and would
// then come back into the malloc below.
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);

void* malloc(size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}
void free(void* p) {
    // Freeing null releases nothing and is not counted.
    if (p) CountAllocation();
    __libc_free(p);
}
void* calloc(size_t count, size_t size) {
    CountAllocation();
    return __libc_calloc(count, size);
}
// Counted once here, whether the block grows in place or moves.
void* realloc(void* p, size_t size) {
    CountAllocation();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    CountAllocation();
    // The alignment must be a multiple of the pointer size with a single bit set. With 8-byte
    // pointers 16 passes, while 24 is refused: it is a multiple of 8, but 24 & 23 is 16.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    // Failures come back as the return value, and *out is written on success only.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t size) {
    CountAllocation();
    return __libc_valloc(size);
}
void* pvalloc(size_t size) {
    CountAllocation();
    return __libc_pvalloc(size);
}
}  // extern "C"

namespace {

// RTLD_NEXT searches the objects after this one. A default lookup would find the executable's own
// wrapper, which would then call itself forever.
template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using MutexLock = int (*)(pthread_mutex_t*);
using SemWait = int (*)(sem_t*);
using SemTimedWait = int (*)(sem_t*, const timespec*);
using Nanosleep = int (*)(const timespec*, timespec*);
using ClockNanosleep = int (*)(clockid_t, int, const timespec*, timespec*);
using Usleep = int (*)(useconds_t);
using Write = ssize_t (*)(int, const void*, size_t);

// Looked up before main, never on the audio thread.
struct Originals {
    MutexLock mutex_lock = Next<MutexLock>("pthread_mutex_lock");
    MutexLock mutex_trylock = Next<MutexLock>("pthread_mutex_trylock");
    SemWait sem_wait = Next<SemWait>("sem_wait");
    SemTimedWait sem_timedwait = Next<SemTimedWait>("sem_timedwait");
    Nanosleep nanosleep = Next<Nanosleep>("nanosleep");
    ClockNanosleep clock_nanosleep = Next<ClockNanosleep>("clock_nanosleep");
    Usleep usleep = Next<Usleep>("usleep");
    Write write = Next<Write>("write");
};
// The wrappers ask here rather than read a global, because another initializer may take a lock
// before this file's globals are set up; the first call does the lookup.
const Originals& Real() {
    static const Originals originals;
    return originals;
}
// Forces the lookup during static initialisation.
const Originals& g_originals_at_start = Real();

}  // namespace

using zc::engine::test::CountWait;

extern "C" {
// Counts the call, not the time spent: a lock that is free counts as well.
int pthread_mutex_lock(pthread_mutex_t* m) {
    CountWait();
    return Real().mutex_lock(m);
}
// Counted although it never blocks.
int pthread_mutex_trylock(pthread_mutex_t* m) {
    CountWait();
    return Real().mutex_trylock(m);
}
int sem_wait(sem_t* s) {
    CountWait();
    return Real().sem_wait(s);
}
int sem_timedwait(sem_t* s, const timespec* t) {
    CountWait();
    return Real().sem_timedwait(s, t);
}
int nanosleep(const timespec* t, timespec* rest) {
    CountWait();
    return Real().nanosleep(t, rest);
}
int clock_nanosleep(clockid_t clock, int flags, const timespec* t, timespec* rest) {
    CountWait();
    return Real().clock_nanosleep(clock, flags, t, rest);
}
int usleep(useconds_t us) {
    CountWait();
    return Real().usleep(us);
}
// The count touches neither errno nor the result, so callers see exactly what the original
// reports.
ssize_t write(int fd, const void* data, size_t size) {
    CountWait();
    return Real().write(fd, data, size);
}
}  // extern "C"

bool zc::engine::test::CountsWaits() { return true; }

#endif
