// When a loop is worth a thread team. A team costs a wake-up and a barrier, and on a
// busy machine one descheduled thread stalls the whole loop, so loops over little
// data run on the calling thread. The answer never depends on it: every iteration
// computes the same values on whichever thread runs it.
#pragma once

#include <cstdint>

namespace tavrin_l2::detail {

// Bytes a loop must touch (or byte-equivalents of arithmetic) before it goes parallel.
constexpr int64_t kParallelWorkBytes = int64_t(1) << 20;

inline bool worth_a_team(int64_t work_bytes) { return work_bytes >= kParallelWorkBytes; }

}  // namespace tavrin_l2::detail
