#include "search/distances.hpp"

#include "common/scan.hpp"

namespace tavrin_l2::detail {
namespace {

// A gathered row's cost in streamed bytes, per byte of the row, for the choice of a
// team: its load waits on memory latency, so a few hundred rows are worth a team.
constexpr int64_t kScatteredRowCost = 32;

}  // namespace

void distances_of_listed(const IndexView& index, const DistanceQuery& q, const int32_t* rows,
                         int64_t count, float* out) {
    const kernels::KernelTable& kt = index.kernels();
    if (q.byte_valued())
        kt.l2_sq_gather_u8(index.data, rows, count, index.dim, q.bytes(), out);
    else
        kt.l2_sq_gather(index.data, rows, count, index.dim, q.values(), out);
}

void distances_at(const IndexView& index, const DistanceQuery& q, const RowSet& rows, int64_t first,
                  int64_t count, float* out) {
    if (!rows.contiguous()) return distances_of_listed(index, q, rows.ids + first, count, out);
    const kernels::KernelTable& kt = index.kernels();
    const uint8_t* block = index.data + first * index.dim;
    if (q.byte_valued())
        kt.l2_sq_rows_u8(block, count, index.dim, q.bytes(), out);
    else
        kt.l2_sq_rows(block, count, index.dim, q.values(), out);
}

void distance_keys_of(const IndexView& index, const DistanceQuery& q, const int32_t* rows,
                      int64_t count, uint64_t* keys) {
    scan_to_keys(
        keys, count, kScatteredRowCost * index.dim,
        [&](int64_t at, int64_t c, float* out) {
            distances_of_listed(index, q, rows + at, c, out);
        },
        [&](int64_t p) { return rows[p]; });
}

std::vector<uint64_t> distance_keys(const IndexView& index, const float* query,
                                    const std::vector<int32_t>& rows) {
    const DistanceQuery q(query, index.dim);
    std::vector<uint64_t> keys(rows.size());
    distance_keys_of(index, q, rows.data(), int64_t(rows.size()), keys.data());
    return keys;
}

}  // namespace tavrin_l2::detail
