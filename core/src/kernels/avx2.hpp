// The AVX2 kernels, defined in avx2.cpp (distances, projections, encoding, bounds,
// mask rows) and avx2_filters.cpp (the integer dots of the filters and the batch
// tails). Contracts as in kernels.hpp. Declared here so that the level table
// (levels.cpp) and any later level can point at them; calling one needs a CPU with
// AVX2 and POPCNT.
#pragma once

#include <cstdint>

#include "kernels/kernels.hpp"

namespace tavrin_l2::kernels::avx2 {

void l2_sq_rows(const uint8_t* rows, int64_t count, int32_t dim, const float* q, float* out);
void l2_sq_gather(const uint8_t* data, const int32_t* ids, int64_t count, int32_t dim,
                  const float* q, float* out);
void l2_sq_rows_u8(const uint8_t* rows, int64_t count, int32_t dim, const uint8_t* q, float* out);
void l2_sq_gather_u8(const uint8_t* data, const int32_t* ids, int64_t count, int32_t dim,
                     const uint8_t* q, float* out);
void project_rows(const uint8_t* rows, int64_t count, int32_t dim, const float* proj,
                  int32_t stage1_dim, float* out);
void encode_rows(const uint8_t* rows, int64_t count, int32_t dim, const float* proj,
                 int32_t stage1_dim, const float* scales, int8_t* codes, float* norms,
                 float* resid_norms);
void lower_bounds(const int8_t* codes, const float* norms, const float* resid_norms, int64_t count,
                  const BoundQuery& bq, float* out);
int64_t nonzero_rows(const uint8_t* mask, int32_t first, int64_t count, int32_t* out);
void blocked_sq_distances(const float* table, const float* row_sq, int64_t blocks, int32_t width,
                          const float* points, const float* point_sq, int32_t npoints,
                          int64_t stride, float* out);

void row_dots(const uint8_t* rows, int64_t count, int32_t dim, const int16_t* weights,
              int32_t* out);
void row_sq_norms(const uint8_t* rows, int64_t count, int32_t dim, int32_t* out);
void code_dots(const int8_t* codes, int64_t count, int32_t stage1_dim, const int16_t* weights,
               int32_t* out);
void approx_bounds(const int8_t* codes, const float* norms, const float* resid_norms, int64_t count,
                   const ApproxBoundQuery& q, float* out);
void approx_distances(const uint8_t* rows, const float* norms, int64_t count,
                      const ApproxDistanceQuery& q, float* out);
void pair_dots(const int32_t* rows, int64_t count, int32_t pairs, const int32_t* weights,
               int32_t* out);
void bound_tails(const int32_t* dots, const float* norms, const float* resid_norms, int64_t count,
                 const BoundLanes& lanes, const float* cuts, float* out, uint16_t* masks);
void distance_tails(const int32_t* dots, const float* norms, int64_t count,
                    const DistanceLanes& lanes, const float* cuts, float* out, uint16_t* masks);
void byte_distance_tails(const int32_t* dots, const int32_t* row_sq, int64_t count,
                         const int32_t* q_sq, const float* cuts, float* out, uint16_t* masks);

}  // namespace tavrin_l2::kernels::avx2
