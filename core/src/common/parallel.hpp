// Work on the OpenMP team. A team costs a wake-up and a barrier, and on a busy
// machine one descheduled thread stalls the whole loop, so loops over little data run
// on the calling thread. The answer never depends on it: every iteration computes the
// same values on whichever thread runs it.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>

namespace tavrin_l2::detail {

// Bytes a loop must touch (or byte-equivalents of arithmetic) before it goes parallel.
constexpr int64_t kParallelWorkBytes = int64_t(1) << 20;

inline bool worth_a_team(int64_t work_bytes) { return work_bytes >= kParallelWorkBytes; }

// Threads a parallel region would get.
inline int64_t team_size() { return std::max(1, omp_get_max_threads()); }

// Calls body(i) for every i in [0, count) on the team, one index at a time as threads
// come free (one thread when count < 2). An exception must not leave the parallel
// region: the first one is carried out and thrown again after it.
template <typename Body>
void parallel_for_each(int64_t count, Body body) {
    // A single index runs outside any region, so that a region inside it takes the
    // threads of the pool: a region inside an idle one would start a team of new
    // threads, beside the pool's, which still spin for the work they last had.
    if (count < 2) {
        for (int64_t i = 0; i < count; ++i) body(i);
        return;
    }
    std::exception_ptr failure;
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t i = 0; i < count; ++i) {
        try {
            body(i);
        } catch (...) {
#pragma omp critical(tavrin_l2_parallel_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// [0, n) cut into `count` contiguous slices of at most per_slice rows, in order. Any
// split gives the same answers: the searches merge per-slice results by pair order.
struct Slices {
    int64_t n = 0, count = 1, per_slice = 0;

    static Slices of(int64_t n, int64_t count) {
        count = std::max<int64_t>(count, 1);
        return {n, count, (n + count - 1) / count};
    }
    // One slice per thread when touching bytes_per_row of each row is worth a team.
    static Slices for_team(int64_t n, int64_t bytes_per_row) {
        return of(n, worth_a_team(n * bytes_per_row) ? team_size() : 1);
    }
    int64_t begin(int64_t s) const { return std::min(n, s * per_slice); }
    int64_t end(int64_t s) const { return std::min(n, begin(s) + per_slice); }
};

}  // namespace tavrin_l2::detail
