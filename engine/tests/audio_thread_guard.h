// SPDX-License-Identifier: MIT
// Counts what the audio thread must never do. Inside an AudioThreadScope,
// every allocation and release of memory on that thread is counted, and,
// outside sanitizer builds (whose runtimes own these functions), every mutex
// lock, semaphore wait, sleep and write(2) as well.
#pragma once

#include <cstdint>
#include <string>

namespace zc::engine::test {

struct AudioThreadEvents {
    uint64_t allocations = 0;
    uint64_t waits = 0;  // locks, semaphore waits, sleeps, writes
    bool operator==(const AudioThreadEvents&) const = default;
};

// Events counted so far on any thread while it was inside a scope.
AudioThreadEvents CountedAudioThreadEvents();
// Whether locks and waits are counted in this build.
bool CountsWaits();

class AudioThreadScope {
public:
    AudioThreadScope();
    ~AudioThreadScope();
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;
};

std::string Show(const AudioThreadEvents& events);

}  // namespace zc::engine::test
