// The hot loops of build and search, behind one table of function pointers per
// instruction-set level (levels.cpp). A call fetches its level's table once and runs
// every loop on it; no loop chooses a level.
//
// Every kernel returns exactly the bits of the scalar reference: vector code puts
// several rows in the lanes of a register and keeps each row's sum in index order.
// The integer kernels (row_dots, code_dots, pair_dots) and the batch tails feed the
// filters, whose margins docs/exactness.md derives (§2.4, §3.2, §5).
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin_l2::kernels {

// Query-side constants of the lower bound; see query_prep.hpp.
struct BoundQuery {
    int32_t stage1_dim;
    const float* scales;  // stage1_dim quantisation steps
    const float* qproj;   // stage1_dim projections of the query
    float q_resid_norm;
    float q_quant_err;
    float q_norm_sq;
};

// Query-side constants of one query's approximate bound and distance (filters.hpp):
// integer weights and the terms of the float tail.
struct ApproxBoundQuery {
    int32_t stage1_dim;
    const int16_t* weights;
    float step, q_norm_sq, q_resid_norm, q_quant_err;
};
struct ApproxDistanceQuery {
    int32_t dim;
    const int16_t* weights;
    float twice_step, q_norm_sq;
};

// Queries side by side in the batch kernels.
constexpr int kQueryLanes = 16;

// Per-query constants of the batch tails, one lane per query.
struct BoundLanes {
    float step[kQueryLanes], q_norm_sq[kQueryLanes], q_resid_norm[kQueryLanes],
        q_quant_err[kQueryLanes];
};
struct DistanceLanes {
    float twice_step[kQueryLanes], q_norm_sq[kQueryLanes];
};

struct KernelTable {
    const char* name;
    // out[r] = l2_sq(rows + r*dim, q, dim) for r in [0, count).
    void (*l2_sq_rows)(const uint8_t* rows, int64_t count, int32_t dim, const float* q, float* out);
    // out[r] = l2_sq(data + ids[r]*dim, q, dim) for r in [0, count).
    void (*l2_sq_gather)(const uint8_t* data, const int32_t* ids, int64_t count, int32_t dim,
                         const float* q, float* out);
    // The same two distances for a query whose components are integers in 0..255 and
    // dim <= kMaxByteQueryDim: every term and partial sum is then an exact integer
    // below 2^24, so integer arithmetic returns the very same float.
    void (*l2_sq_rows_u8)(const uint8_t* rows, int64_t count, int32_t dim, const uint8_t* q,
                          float* out);
    void (*l2_sq_gather_u8)(const uint8_t* data, const int32_t* ids, int64_t count, int32_t dim,
                            const uint8_t* q, float* out);
    // out[r] = sum over t of rows[r][t] * weights[t], exactly: integer arithmetic, so
    // the caller keeps 255 * sum over t of |weights[t]| below 2^31 and no partial sum
    // can overflow. Byte-valued queries use it for exact distances, float queries for
    // approximate ones with a proven margin (filters.hpp).
    void (*row_dots)(const uint8_t* rows, int64_t count, int32_t dim, const int16_t* weights,
                     int32_t* out);
    // out[r] = sum over t of rows[r][t]^2, exactly (dim <= kMaxExactNormDim).
    void (*row_sq_norms)(const uint8_t* rows, int64_t count, int32_t dim, int32_t* out);
    // out[r*stage1_dim + j] = sum over t of float(row r)[t] * proj[j*dim + t], in t order.
    void (*project_rows)(const uint8_t* rows, int64_t count, int32_t dim, const float* proj,
                         int32_t stage1_dim, float* out);
    // Encodes rows: norms[r], codes[r*stage1_dim + j] (projections quantised with
    // scales[j]) and resid_norms[r]; stage1_dim <= 64.
    void (*encode_rows)(const uint8_t* rows, int64_t count, int32_t dim, const float* proj,
                        int32_t stage1_dim, const float* scales, int8_t* codes, float* norms,
                        float* resid_norms);
    // out[r] = lower bound of the vector with codes + r*stage1_dim, norms[r], resid_norms[r].
    void (*lower_bounds)(const int8_t* codes, const float* norms, const float* resid_norms,
                         int64_t count, const BoundQuery& bq, float* out);
    // out[r] = sum over j of codes[r*stage1_dim + j] * weights[j], exactly, for
    // stage1_dim <= kMaxStage1Dim and |weights[j]| <= kMaxWeight (every partial sum then
    // stays below 2^28). The integer half of the approximate lower bound (filters.hpp).
    void (*code_dots)(const int8_t* codes, int64_t count, int32_t stage1_dim,
                      const int16_t* weights, int32_t* out);
    // One query's filter values: out[r] is filters.hpp's approximate_bound (or
    // approximate_distance) of row r, from code_dots (row_dots) and the same tail.
    void (*approx_bounds)(const int8_t* codes, const float* norms, const float* resid_norms,
                          int64_t count, const ApproxBoundQuery& q, float* out);
    void (*approx_distances)(const uint8_t* rows, const float* norms, int64_t count,
                             const ApproxDistanceQuery& q, float* out);
    // The batch searches' shared pass: kQueryLanes queries against each row at once.
    // rows holds `count` rows of `pairs` packed int16 pairs (pairs.hpp), weights holds
    // pairs x kQueryLanes packed pairs, pair p of query q at weights[p * kQueryLanes + q];
    // out[r * kQueryLanes + q] = the exact integer dot of row r and query q. The caller
    // keeps every partial sum below 2^31 in magnitude.
    void (*pair_dots)(const int32_t* rows, int64_t count, int32_t pairs, const int32_t* weights,
                      int32_t* out);
    // The tails of the batch searches turn pair_dots' output into values and compare
    // them with each query's cut: out[r * kQueryLanes + q] is the value, and bit q of
    // masks[r] is set when it is at or below cuts[q] (never for NaN). Each value is
    // the single-query formula, operation for operation:
    //   bound_tails: filters.hpp's approximate_bound (norms, resid_norms per row);
    //   distance_tails: filters.hpp's approximate_distance (norms per row);
    //   byte_distance_tails: float(row_sq[r] - 2 * dot + q_sq[q]), exact for byte
    //   queries (all terms below 2^24).
    void (*bound_tails)(const int32_t* dots, const float* norms, const float* resid_norms,
                        int64_t count, const BoundLanes& lanes, const float* cuts, float* out,
                        uint16_t* masks);
    void (*distance_tails)(const int32_t* dots, const float* norms, int64_t count,
                           const DistanceLanes& lanes, const float* cuts, float* out,
                           uint16_t* masks);
    void (*byte_distance_tails)(const int32_t* dots, const int32_t* row_sq, int64_t count,
                                const int32_t* q_sq, const float* cuts, float* out,
                                uint16_t* masks);
    // Squared distances, by their norms and dot product, of float points to float rows
    // kept eight to a block, component-major: table[(b * width + t) * 8 + l] is
    // component t of row j = 8b + l. For every point p < npoints and every row j of the
    // `blocks` blocks: out[p * stride + j] = (point_sq[p] + row_sq[j]) - 2 * dot, with
    // dot the sum over t < width of points[p * width + t] * component t, in t order
    // from 0.0, each operation rounded (the partition's pruning bounds,
    // partition/assign.hpp).
    void (*blocked_sq_distances)(const float* table, const float* row_sq, int64_t blocks,
                                 int32_t width, const float* points, const float* point_sq,
                                 int32_t npoints, int64_t stride, float* out);
    // A mask's rows: first + p for each p in [0, count) whose byte mask[p] is not zero,
    // ascending, into out, which has room for count + kRowsSlack; returns how many.
    int64_t (*nonzero_rows)(const uint8_t* mask, int32_t first, int64_t count, int32_t* out);
};

// Entries past the last row that nonzero_rows may write over: a level may write a
// word's first few rows before it knows how many the word holds.
constexpr int64_t kRowsSlack = 4;

// Largest magnitude of an integer filter weight.
constexpr int32_t kMaxWeight = 32767;

// 33025 * 255^2 < 2^31: the largest dim whose squared row norms fit an int32.
constexpr int32_t kMaxExactNormDim = 33025;

// 258 * 255^2 < 2^24: the largest dim whose byte-query distances are exact integers.
constexpr int32_t kMaxByteQueryDim = 258;

// True when every component is an integer in 0..255 (then written to bytes) and dim
// is small enough for the integer kernels.
bool query_as_bytes(const float* q, int32_t dim, uint8_t* bytes);

// The plain loops that define every bit; the other levels are tested against it.
const KernelTable& scalar_table();

// Every level this CPU can run, scalar first.
std::vector<const KernelTable*> available_tables();

// The level in use: the fastest available one unless select_table chose another.
const KernelTable& active_table();

// Makes `table` (one of available_tables()) the active level.
void select_table(const KernelTable& table);

}  // namespace tavrin_l2::kernels
