// SPDX-License-Identifier: MIT
// The guard the real-time tests rely on counts what it claims to count: a
// test that finds nothing proves something only if this one passes.
#include "audio_thread_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace zc::engine::test {
namespace {

void* volatile g_escape;

TEST(AudioThreadGuard, CountsInsideAScopeOnly) {
    const AudioThreadEvents start = CountedAudioThreadEvents();
    g_escape = std::malloc(16);
    std::free(g_escape);
    EXPECT_EQ(CountedAudioThreadEvents(), start);

    {
        AudioThreadScope audio;
        g_escape = std::malloc(16);
        std::free(g_escape);
    }
    EXPECT_EQ(CountedAudioThreadEvents().allocations, start.allocations + 2);

    std::mutex m;
    {
        AudioThreadScope audio;
        std::lock_guard lock(m);
    }
    EXPECT_EQ(CountedAudioThreadEvents().waits, start.waits + (CountsWaits() ? 1 : 0));
}

}  // namespace
}  // namespace zc::engine::test
