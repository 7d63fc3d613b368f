#include "partition/update.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bounds/margin_arith.hpp"
#include "common/parallel.hpp"
#include "partition/assign.hpp"

namespace tavrin_l2::detail {
namespace {

// A list's radius from its largest squared distance (0 for a list of one point or
// none), as the build rounds it.
double radius_of(int32_t radius2) {
    return radius2 > 0 ? rounded_up(std::sqrt(double(radius2))) : 0.0;
}

bool bit(const uint64_t* words, int64_t i) { return (words[i >> 6] >> (i & 63)) & 1u; }
void set_bit(uint64_t* words, int64_t i) { words[i >> 6] |= uint64_t(1) << (i & 63); }

// The per-slot arrays of the encoding, and the slots' rows, in a new layout: slot p of
// the new layout takes old slot from[p] (>= 0) or new row -from[p] - 1 of `more`
// (row first_new_row - from[p] - 1 of the base).
void gather_slots(const Config& config, PartitionedIndex::State& s, const MoreRows& more,
                  const std::vector<int64_t>& from, int32_t first_new_row) {
    const int64_t R = std::max(config.stage1_dim, 0), n = int64_t(from.size());
    Encoding& e = s.enc;
    auto codes = StoredArray<int8_t>::allocate(n * R);
    auto norms = StoredArray<float>::allocate(n);
    auto resid = StoredArray<float>::allocate(n);
    auto loose = StoredArray<uint64_t>::filled((n + 63) / 64, 0);
    auto slot_rows = StoredArray<int32_t>::allocate(n);
    int8_t* c = codes.mutable_data();
    float *nm = norms.mutable_data(), *rs = resid.mutable_data();
    int32_t* rw = slot_rows.mutable_data();
    // A scattered copy costs a few times its bytes.
    const Slices slices = Slices::for_team(n, (R + 12) * 4);
    parallel_for_each(slices.count, [&](int64_t part) {
        for (int64_t p = slices.begin(part); p < slices.end(part); ++p) {
            const int64_t q = from[size_t(p)];
            if (q >= 0) {
                std::memcpy(c + p * R, e.codes.data() + q * R, size_t(R));
                nm[p] = e.norms[size_t(q)];
                rs[p] = e.resid_norms[size_t(q)];
                rw[p] = s.rows[size_t(q)];
            } else {
                const int64_t r = -q - 1;
                std::memcpy(c + p * R, more.codes.data() + r * R, size_t(R));
                nm[p] = more.norms[size_t(r)];
                rs[p] = more.resid_norms[size_t(r)];
                rw[p] = first_new_row + int32_t(r);
            }
        }
    });
    // Bits on one thread: neighbouring slots share a word.
    uint64_t* l = loose.mutable_data();
    for (int64_t p = 0; p < n; ++p) {
        const int64_t q = from[size_t(p)];
        if (q >= 0 ? bit(e.loose_rows.data(), q) : bit(more.clamped.data(), -q - 1)) set_bit(l, p);
    }
    e.codes = std::move(codes);
    e.norms = std::move(norms);
    e.resid_norms = std::move(resid);
    e.loose_rows = std::move(loose);
    s.rows = std::move(slot_rows);
}

}  // namespace

void add_rows(const kernels::KernelTable& kt, const Config& config, PartitionedIndex::State& s,
              const uint8_t* data, int32_t n_total) {
    const int64_t old_n = s.n, m = int64_t(n_total) - old_n, D = s.dim, L = s.lists;
    MoreRows more = encode_more_rows(kt, s.enc, s.dim, config.stage1_dim, data + old_n * D, m);
    std::vector<int32_t> list(static_cast<size_t>(m)), dist2(static_cast<size_t>(m));
    if (m > 0) {
        const CentroidTable table(kt, s.centroids.data(), s.lists, s.dim, s.basis, kBoundWidth);
        assign_nearest(kt, table, data + old_n * D, nullptr, m, list.data(), dist2.data());
    }
    // Each list keeps its slots, then takes its new rows in row order.
    std::vector<int64_t> offsets(size_t(L) + 1, 0), added(size_t(L) + 1, 0);
    for (int64_t r = 0; r < m; ++r) ++added[size_t(list[size_t(r)]) + 1];
    for (int64_t j = 0; j < L; ++j) {
        added[size_t(j) + 1] += added[size_t(j)];
        offsets[size_t(j) + 1] = s.offsets[size_t(j) + 1] + added[size_t(j) + 1];
    }
    std::vector<int64_t> from(size_t(old_n + m));
    std::vector<int64_t> tail(static_cast<size_t>(L));
    for (int64_t j = 0; j < L; ++j) {
        const int64_t begin = s.offsets[size_t(j)], size = s.list_size(int32_t(j));
        for (int64_t i = 0; i < size; ++i) from[size_t(offsets[size_t(j)] + i)] = begin + i;
        tail[size_t(j)] = offsets[size_t(j)] + size;
    }
    for (int64_t r = 0; r < m; ++r) from[size_t(tail[size_t(list[size_t(r)])]++)] = -r - 1;
    gather_slots(config, s, more, from, int32_t(old_n));

    auto radius2 = s.radius2.copy();
    auto radius = s.radius.copy();
    int32_t* r2 = radius2.mutable_data();
    for (int64_t r = 0; r < m; ++r) {
        const int32_t j = list[size_t(r)];
        if (dist2[size_t(r)] > r2[j]) {
            r2[j] = dist2[size_t(r)];
            radius.mutable_data()[j] = radius_of(r2[j]);
        }
    }
    s.offsets = StoredArray<int64_t>::of(offsets);
    s.radius2 = std::move(radius2);
    s.radius = std::move(radius);
    Encoding& e = s.enc;
    e.max_norm = std::max(e.max_norm, more.max_norm);
    e.max_resid_norm = std::max(e.max_resid_norm, more.max_resid_norm);
    // New rows lie among the old slots: one pass marks whatever the floor now makes
    // loose (it never clears a bit).
    mark_loose_rows(e, 0);
    s.n = n_total;
    s.data = data;
}

std::vector<int32_t> compact_rows(const Config& config, PartitionedIndex::State& s,
                                  const uint8_t* compacted) {
    const int64_t n = s.n, D = s.dim, L = s.lists;
    std::vector<int32_t> kept, renumbered(size_t(n), -1);
    for (int32_t i = 0; i < n; ++i)
        if (!s.deleted.has(i)) {
            renumbered[size_t(i)] = int32_t(kept.size());
            kept.push_back(i);
        }
    const int64_t m = int64_t(kept.size());
    // The new base must hold the live rows in order: the codes are theirs.
    if (compacted != s.data || m != n) {
        for (int64_t p = 0; p < m; ++p)
            if (std::memcmp(compacted + p * D, s.data + int64_t(kept[size_t(p)]) * D, size_t(D)) !=
                0)
                throw std::invalid_argument(
                    "compact takes the base without its deleted rows: its row " +
                    std::to_string(p) + " is not row " + std::to_string(kept[size_t(p)]) +
                    " of the index's base");
    }
    // Each list keeps its live slots in order: their rows stay ascending.
    std::vector<int32_t> slots;
    std::vector<int64_t> offsets(size_t(L) + 1, 0);
    std::vector<uint8_t> shrunk(size_t(L), 0);
    slots.reserve(size_t(m));
    for (int64_t j = 0; j < L; ++j) {
        for (int64_t p = s.offsets[size_t(j)]; p < s.offsets[size_t(j) + 1]; ++p) {
            if (renumbered[size_t(s.rows[size_t(p)])] >= 0)
                slots.push_back(int32_t(p));
            else
                shrunk[size_t(j)] = 1;
        }
        offsets[size_t(j) + 1] = int64_t(slots.size());
    }
    // The floor may fall with the rows left out; select_rows makes the loose bits afresh.
    Encoding enc = select_rows(s.enc, config.stage1_dim, slots.data(), m);
    auto rows = StoredArray<int32_t>::allocate(m);
    for (int64_t p = 0; p < m; ++p)
        rows.mutable_data()[p] = renumbered[size_t(s.rows[size_t(slots[size_t(p)])])];
    // A list that lost rows may have lost its farthest.
    auto radius2 = s.radius2.copy();
    auto radius = s.radius.copy();
    int32_t* r2 = radius2.mutable_data();
    double* r = radius.mutable_data();
    parallel_for_each(L, [&](int64_t j) {
        if (!shrunk[size_t(j)]) return;
        int32_t farthest = -1;
        for (int64_t p = offsets[size_t(j)]; p < offsets[size_t(j) + 1]; ++p)
            farthest = std::max(farthest, byte_sq_distance(compacted + int64_t(rows[size_t(p)]) * D,
                                                           s.centroids.data() + j * D, int32_t(D)));
        r2[j] = farthest;
        r[j] = radius_of(farthest);
    });
    s.enc = std::move(enc);
    s.rows = std::move(rows);
    s.offsets = StoredArray<int64_t>::of(offsets);
    s.radius2 = std::move(radius2);
    s.radius = std::move(radius);
    s.n = int32_t(m);
    s.data = compacted;
    s.deleted = DeletedRows();
    return kept;
}

}  // namespace tavrin_l2::detail
