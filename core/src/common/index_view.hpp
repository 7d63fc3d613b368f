// What the searches read of a built index. Internal: the searches are free functions
// over this view, so a change to one never touches the public header.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <tavrin_l2/tavrin_l2.hpp>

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
    const uint64_t* loose_rows;  // one bit a row
    float loose_resid_floor;
    // Exact searches left to scan before the next one tries the bounds (null: never
    // skip); only timing depends on it, never an answer.
    std::atomic<int32_t>* bounds_misses;

    bool loose(int32_t row) const { return (loose_rows[row >> 6] >> (row & 63)) & 1u; }
};

inline IndexView view_of(const TavrinL2& index) {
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
            index.bounds_misses()};
}

}  // namespace tavrin_l2::detail
