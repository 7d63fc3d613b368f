#pragma once

#include <cstdint>

namespace tavrin_l2::detail {

// Candidates kept after the bound stage: n * k1_fraction truncated (NaN gives 0, values
// beyond 32 bits saturate), at least k1_min, at most n, never negative.
int32_t candidate_count(int32_t n, double k1_fraction, int32_t k1_min);

}  // namespace tavrin_l2::detail
