// SPDX-License-Identifier: MIT
// FFTW's planner is shared by the whole process and is not thread-safe until
// it is told to be; every planning in the engine calls this first.
#pragma once

namespace zc::engine {

void MakeFftwPlannerThreadSafe();

}  // namespace zc::engine
