// SPDX-License-Identifier: MIT
#include "dsp/fftw.h"

#include <fftw3.h>

#include <mutex>

namespace zc::engine {

// Repeated or concurrent calls set FFTW up once; latecomers wait until that is done.
void MakeFftwPlannerThreadSafe() {
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

}  // namespace zc::engine
