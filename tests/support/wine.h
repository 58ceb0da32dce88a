// SPDX-License-Identifier: MIT
// Wine as a test platform. Where Wine departs from Windows, a case that
// observes the difference is skipped there, with the reason; it still runs
// on Windows and against the POSIX store.
#pragma once

#include <gtest/gtest.h>

namespace zc::test {

#if defined(_WIN32)
// True when the Windows build runs under Wine.
bool OnWine();
// Skips the running test when it is listed as observing a Wine departure
// (tests/support/wine_win32.cpp). ScopedStore calls it for every test.
void SkipKnownWineDeparture();
#else
inline bool OnWine() { return false; }
inline void SkipKnownWineDeparture() {}
#endif

}  // namespace zc::test

// For a case that knows it observes a Wine departure: skips it there.
#define ZC_SKIP_ON_WINE(reason)         \
    if (::zc::test::OnWine()) {         \
        GTEST_SKIP() << "Wine: " << reason; \
    }
