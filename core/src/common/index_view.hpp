// What one call of a search reads: the built index, the kernel level it runs on, and
// how it may run. Internal: the searches are free functions over this view, so a
// change to one never touches the public header, and everything a search depends on
// arrives here, fetched once when the call begins.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <tavrin_l2/tavrin_l2.hpp>

#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

struct IndexView {
    const Config& config;
    int32_t n;  // 0 before a build, so searches of an unbuilt index find nothing
    int32_t dim;
    int32_t R;  // stage1_dim, never negative
    const uint8_t* data;
    const float* proj;
    const int8_t* codes;
    const float* scales;
    const float* resid_norms;
    const float* norms;
    float max_norm, max_resid_norm;
    double basis_defect;
    const uint64_t* loose_rows;  // one bit a slot
    float loose_resid_floor;
    // The row of the database each slot of the codes belongs to, when the codes are
    // laid out in another order than the rows (a partitioned index keeps them list by
    // list); null when slot i is row i. Codes, norms and loose bits go by slot; the
    // rows' bytes, and the row in every (distance, row) key, go by row.
    const int32_t* row_ids = nullptr;
    // Exact searches left to scan before the next one tries the bounds (null: never
    // skip); only timing depends on it, never an answer (docs/architecture.md says
    // why it is kept).
    std::atomic<int32_t>* bounds_misses;

    // The call: the kernel level every loop of it runs on, whether the filters and the
    // re-rank's early stop may be used, and where its statistics go (null: nowhere).
    const kernels::KernelTable* kt;
    bool filters = true;
    bool walk = true;
    SearchStats* stats = nullptr;

    bool loose(int32_t slot) const { return (loose_rows[slot >> 6] >> (slot & 63)) & 1u; }
    int32_t row_of(int32_t slot) const { return row_ids ? row_ids[slot] : slot; }
    // Slots in codes order are rows in the database's order: a stretch of slots is a
    // stretch of rows.
    bool rows_in_slot_order() const { return row_ids == nullptr; }

    const kernels::KernelTable& kernels() const { return *kt; }

    // Statistics: replaced by a search that records its path, added to by the re-rank.
    void record(const SearchStats& s) const {
        if (stats) *stats = s;
    }
    void record_walked(int64_t rows) const {
        if (stats) stats->walked += rows;
    }
    // A shortlist settled: the rows whose exact value it needed; the rows walked
    // before it, on a set it then did not use, no longer count.
    void record_settled(int64_t exact_rows) const {
        if (stats) {
            stats->exact = exact_rows;
            stats->walked = 0;
        }
    }
    // The same call for work that runs on many threads at once (the queries of a
    // batch), whose statistics no single record could hold.
    IndexView unrecorded() const {
        IndexView v = *this;
        v.stats = nullptr;
        return v;
    }
};

inline IndexView view_of(const TavrinL2& index, const SearchOptions& options = {}) {
    const Config& c = index.config();
    return {c,
            index.built() ? index.num_vectors() : 0,
            c.dim,
            std::max(c.stage1_dim, 0),
            index.data(),
            index.proj(),
            index.codes(),
            index.scales(),
            index.resid_norms(),
            index.norms(),
            index.max_norm(),
            index.max_resid_norm(),
            index.basis_defect(),
            index.loose_rows(),
            index.loose_resid_floor(),
            nullptr,
            index.bounds_misses(),
            &kernels::active_table(),
            options.filters,
            options.walk,
            options.stats};
}

}  // namespace tavrin_l2::detail
