// What a built partitioned index holds, and the view its searches read.
#pragma once

#include <cstdint>
#include <vector>

#include <tavrin_l2/partitioned.hpp>

#include "common/index_view.hpp"
#include "index/encoding.hpp"
#include "partition/principal.hpp"

namespace tavrin_l2 {

struct PartitionedIndex::State {
    const uint8_t* data = nullptr;  // the borrowed rows, in their own order
    int32_t n = 0, dim = 0, lists = 0;
    // Codes, norms and loose bits slot by slot: list after list, each list's rows
    // ascending.
    detail::Encoding enc;
    std::vector<int32_t> rows;       // the row of each slot
    std::vector<int64_t> offsets;    // lists + 1: list j holds slots [offsets[j], offsets[j + 1])
    std::vector<uint8_t> centroids;  // lists x dim
    std::vector<int32_t> radius2;    // the largest exact squared distance in each list, -1 empty
    std::vector<double> radius;      // its root, rounded up (0 for an empty list)
    // The directions the assignment of rows to lists bounds with: rows added later are
    // assigned with the same pruning (partition/assign.hpp).
    detail::PrincipalBasis basis;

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
            s.enc.proj.get(),
            s.enc.codes.get(),
            s.enc.scales.get(),
            s.enc.resid_norms.get(),
            s.enc.norms.get(),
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
