#include "search/distances.hpp"

#include <algorithm>

#include "common/scan.hpp"

namespace tavrin_l2::detail {
namespace {

// A gathered row's cost in streamed bytes, per byte of the row, for the choice of a
// team: its load waits on memory latency, so a few hundred rows are worth a team.
constexpr int64_t kScatteredRowCost = 32;

// The gather kernels read the rows' bytes by row.
void gather_distances(const IndexView& index, const DistanceQuery& q, const int32_t* rows,
                      int64_t count, float* out) {
    const kernels::KernelTable& kt = index.kernels();
    if (q.byte_valued())
        kt.l2_sq_gather_u8(index.data, rows, count, index.dim, q.bytes(), out);
    else
        kt.l2_sq_gather(index.data, rows, count, index.dim, q.values(), out);
}

// Slots in another order than the rows: their rows, a stretch at a time.
template <typename SlotAt>
void mapped_distances(const IndexView& index, const DistanceQuery& q, int64_t count, SlotAt slot_at,
                      float* out) {
    constexpr int64_t kStretch = 256;
    int32_t rows[kStretch];
    for (int64_t done = 0; done < count; done += kStretch) {
        const int64_t c = std::min(kStretch, count - done);
        for (int64_t r = 0; r < c; ++r) rows[r] = index.row_of(slot_at(done + r));
        gather_distances(index, q, rows, c, out + done);
    }
}

}  // namespace

void distances_of_listed(const IndexView& index, const DistanceQuery& q, const int32_t* slots,
                         int64_t count, float* out) {
    if (index.rows_in_slot_order()) return gather_distances(index, q, slots, count, out);
    mapped_distances(index, q, count, [&](int64_t p) { return slots[p]; }, out);
}

void distances_at(const IndexView& index, const DistanceQuery& q, const RowSet& rows, int64_t first,
                  int64_t count, float* out) {
    if (!rows.contiguous()) return distances_of_listed(index, q, rows.ids + first, count, out);
    if (!index.rows_in_slot_order())
        return mapped_distances(
            index, q, count, [&](int64_t p) { return int32_t(first + p); }, out);
    const kernels::KernelTable& kt = index.kernels();
    const uint8_t* block = index.data + first * index.dim;
    if (q.byte_valued())
        kt.l2_sq_rows_u8(block, count, index.dim, q.bytes(), out);
    else
        kt.l2_sq_rows(block, count, index.dim, q.values(), out);
}

void distance_keys_of(const IndexView& index, const DistanceQuery& q, const int32_t* slots,
                      int64_t count, uint64_t* keys) {
    scan_to_keys(
        keys, count, kScatteredRowCost * index.dim,
        [&](int64_t at, int64_t c, float* out) {
            distances_of_listed(index, q, slots + at, c, out);
        },
        [&](int64_t p) { return index.row_of(slots[p]); });
}

std::vector<uint64_t> distance_keys(const IndexView& index, const float* query,
                                    const std::vector<int32_t>& slots) {
    const DistanceQuery q(query, index.dim);
    std::vector<uint64_t> keys(slots.size());
    distance_keys_of(index, q, slots.data(), int64_t(slots.size()), keys.data());
    return keys;
}

}  // namespace tavrin_l2::detail
