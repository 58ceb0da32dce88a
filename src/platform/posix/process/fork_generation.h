// SPDX-License-Identifier: MIT
// Detects that the process is the child of a fork: connections, lock files
// and threads of the parent are not the child's, so their owners reopen them.
#pragma once

#include <cstdint>

namespace zc::posix {

// Bumped in the child of every fork.
uint64_t ForkGeneration();

// Keeps an object inherited through fork alive and reachable, never to be
// destroyed: it belongs to the parent (a connection, a thread object).
void AbandonAfterFork(void* object);

}  // namespace zc::posix
