// What a built partitioned index holds, and the view its searches read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <tavrin_l2/partitioned.hpp>

#include "common/deleted_rows.hpp"
#include "common/index_view.hpp"
#include "common/stored_array.hpp"
#include "index/encoding.hpp"
#include "partition/principal.hpp"

namespace tavrin_l2 {

struct PartitionedIndex::State {
    const uint8_t* data = nullptr;  // the borrowed rows, in their own order
    int32_t n = 0, dim = 0, lists = 0;
    // Codes, norms and loose bits slot by slot: list after list, each list's rows
    // ascending.
    // Every array is built in memory of its own, or read where it lies in a mapped
    // index file (common/stored_array.hpp).
    detail::Encoding enc;
    detail::StoredArray<int32_t> rows;  // the row of each slot
    detail::StoredArray<int64_t>
        offsets;  // lists + 1: list j holds slots [offsets[j], offsets[j + 1])
    detail::StoredArray<uint8_t> centroids;  // lists x dim
    detail::StoredArray<int32_t>
        radius2;  // the largest exact squared distance in each list, -1 empty
    detail::StoredArray<double> radius;  // its root, rounded up (0 for an empty list)
    // The directions the assignment of rows to lists bounds with: rows added later are
    // assigned with the same pruning (partition/assign.hpp).
    detail::PrincipalBasis basis;
    // Rows deleted since: searches leave them out as they leave out rows not allowed.
    detail::DeletedRows deleted;
    // n x dim bytes, when the index holds its base (loaded from a file that held it),
    // shared with whoever reads it.
    std::shared_ptr<const detail::StoredArray<uint8_t>> base;

    int64_t list_size(int32_t j) const { return offsets[size_t(j) + 1] - offsets[size_t(j)]; }
};

namespace detail {

// The view the searches read: slots are list order, rows borrowed in their own order.
inline IndexView view_of(const PartitionedIndex::State& s, const Config& config,
                         const SearchOptions& options = {}) {
    return {config,
            s.n,
            config.dim,
            std::max(config.stage1_dim, 0),
            s.data,
            s.enc.proj.data(),
            s.enc.codes.data(),
            s.enc.scales.data(),
            s.enc.resid_norms.data(),
            s.enc.norms.data(),
            s.enc.max_norm,
            s.enc.max_resid_norm,
            s.enc.basis_defect,
            s.enc.loose_rows.data(),
            s.enc.loose_resid_floor,
            s.rows.data(),
            nullptr,
            &kernels::active_table(),
            options.filters,
            options.walk,
            options.stats};
}

}  // namespace detail
}  // namespace tavrin_l2
