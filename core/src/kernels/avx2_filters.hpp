// The AVX2 integer kernels of the filters, defined in avx2_filters.cpp; the AVX2
// table in avx2.cpp points at them. Contracts as in kernels.hpp.
#pragma once

#include <cstdint>

#include "kernels/kernels.hpp"

namespace tavrin_l2::kernels::avx2 {

// The integer dots score one query against many rows and write one int32 per row; they run eight
// rows at a time and hand a shorter remainder to the scalar table.
void row_dots(const uint8_t* rows, int64_t count, int32_t dim, const int16_t* weights,
              int32_t* out);
void row_sq_norms(const uint8_t* rows, int64_t count, int32_t dim, int32_t* out);
void code_dots(const int8_t* codes, int64_t count, int32_t stage1_dim, const int16_t* weights,
               int32_t* out);
void approx_bounds(const int8_t* codes, const float* norms, const float* resid_norms, int64_t count,
                   const ApproxBoundQuery& q, float* out);
void approx_distances(const uint8_t* rows, const float* norms, int64_t count,
                      const ApproxDistanceQuery& q, float* out);
// The three tails read dots laid out as sixteen query lanes per row, the layout pair_dots writes.
// They store count * 16 floats and one mask per row, with bit l set when lane l's value is at most
// cuts[l].
void bound_tails(const int32_t* dots, const float* norms, const float* resid_norms, int64_t count,
                 const BoundLanes& lanes, const float* cuts, float* out, uint16_t* masks);
void distance_tails(const int32_t* dots, const float* norms, int64_t count,
                    const DistanceLanes& lanes, const float* cuts, float* out, uint16_t* masks);
void byte_distance_tails(const int32_t* dots, const int32_t* row_sq, int64_t count,
                         const int32_t* q_sq, const float* cuts, float* out, uint16_t* masks);
// Writes count * 16 sums, so it must run before a tail that consumes them.
void pair_dots(const int32_t* rows, int64_t count, int32_t pairs, const int32_t* weights,
               int32_t* out);

}  // namespace tavrin_l2::kernels::avx2
