#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <tavrin_l2/partitioned.hpp>

#include "partition/assign.hpp"
#include "partition/state.hpp"

namespace {

using tavrin_l2::Config;
using tavrin_l2::PartitionedIndex;

constexpr int32_t kDim = 16;

// Tight clusters far apart: a row's nearest rows lie in its own cluster, and the
// bisector between two clusters' centroids rules the farther one out.
std::vector<uint8_t> tight_clusters(int32_t n, int32_t clusters, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> centres(size_t(clusters) * kDim);
    for (auto& c : centres) c = uint8_t(20 + gen() % 216);
    std::vector<uint8_t> rows(size_t(n) * kDim);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t t = 0; t < kDim; ++t)
            rows[size_t(i) * kDim + t] =
                uint8_t(centres[size_t(i % clusters) * kDim + t] + int(gen() % 5) - 2);
    return rows;
}

Config config() {
    Config c;
    c.dim = kDim;
    c.stage1_dim = 8;
    return c;
}

// The list of the slot holding `row`, and that slot.
std::pair<int32_t, int64_t> slot_of(const PartitionedIndex::State& s, int32_t row) {
    const int64_t slot = std::find(s.rows.begin(), s.rows.end(), row) - s.rows.begin();
    const int32_t list =
        int32_t(std::upper_bound(s.offsets.begin(), s.offsets.end(), slot) - s.offsets.begin()) - 1;
    return {list, slot};
}

// Negative control: the bisector bound holds only when every row sits in the list of
// its exact nearest centroid. Move one row into a farther list (its codes and norms
// with it, and that list's radius grown to hold it, so the ball bound stays true) and
// the certificate claims an answer that misses it; the sound index finds it.
TEST(Partition, MovingOneRowToAFartherListBreaksTheCertificate) {
    const int32_t n = 4000, clusters = 40;
    const std::vector<uint8_t> rows = tight_clusters(n, clusters, 5);
    PartitionedIndex index(config(), clusters);
    index.build(rows.data(), n);
    const int32_t row = 123;
    std::vector<float> query(rows.begin() + row * kDim, rows.begin() + (row + 1) * kDim);

    const auto sound = index.search_certified(query.data(), 1, -1, -1);
    ASSERT_TRUE(sound.certified);
    ASSERT_EQ(sound.indices, std::vector<int32_t>{row});

    auto& s = const_cast<PartitionedIndex::State&>(index.state());
    const auto [home, home_slot] = slot_of(s, row);
    // The farthest list from the row trades one of its rows for it.
    int32_t far = 0, far_d = -1;
    for (int32_t j = 0; j < clusters; ++j) {
        if (s.list_size(j) == 0) continue;
        const int32_t d = tavrin_l2::detail::byte_sq_distance(
            rows.data() + int64_t(row) * kDim, s.centroids.data() + int64_t(j) * kDim, kDim);
        if (d > far_d) far_d = d, far = j;
    }
    ASSERT_NE(far, home);
    const int64_t far_slot = s.offsets[size_t(far)];
    const int32_t R = config().stage1_dim;
    int8_t* codes = s.enc.codes.mutable_data();
    float* norms = s.enc.norms.mutable_data();
    float* resid_norms = s.enc.resid_norms.mutable_data();
    std::swap(s.rows.mutable_data()[home_slot], s.rows.mutable_data()[far_slot]);
    std::swap_ranges(codes + home_slot * R, codes + (home_slot + 1) * R, codes + far_slot * R);
    std::swap(norms[home_slot], norms[far_slot]);
    std::swap(resid_norms[home_slot], resid_norms[far_slot]);
    s.radius2.mutable_data()[far] = std::max(s.radius2[size_t(far)], far_d);
    s.radius.mutable_data()[far] =
        std::max(s.radius[size_t(far)], std::sqrt(double(far_d)) * 1.001);

    const auto broken = index.search_certified(query.data(), 1, -1, -1);
    EXPECT_TRUE(broken.certified);
    EXPECT_NE(broken.indices, std::vector<int32_t>{row});
    EXPECT_EQ(index.search(query.data(), 1, clusters, nullptr).indices,
              std::vector<int32_t>{row});  // probing every list still finds it
}

// The exact assignment under its bounds equals brute force, ties to the smaller list,
// on rows many of which tie between two centroids.
TEST(Partition, AssignmentIsTheBruteForceNearestWithTiesToTheSmallerList) {
    const int32_t n = 3000;
    std::vector<uint8_t> rows = tight_clusters(n, 12, 9);
    PartitionedIndex index(config(), 12);
    index.build(rows.data(), n);
    const auto& s = index.state();
    // Centroids duplicated: every row ties between the two copies.
    std::vector<uint8_t> doubled(s.centroids.begin(), s.centroids.end());
    doubled.insert(doubled.end(), s.centroids.begin(), s.centroids.end());
    const tavrin_l2::detail::CentroidTable table(tavrin_l2::kernels::active_table(), doubled.data(),
                                                 24, kDim, s.basis, tavrin_l2::detail::kBoundWidth);
    std::vector<int32_t> list(static_cast<size_t>(n)), dist2(static_cast<size_t>(n));
    tavrin_l2::detail::assign_nearest(tavrin_l2::kernels::active_table(), table, rows.data(),
                                      nullptr, n, list.data(), dist2.data());
    for (int32_t i = 0; i < n; ++i) {
        int32_t best = -1, best_d = INT32_MAX;
        for (int32_t j = 0; j < 24; ++j) {
            const int32_t d = tavrin_l2::detail::byte_sq_distance(
                rows.data() + int64_t(i) * kDim, doubled.data() + int64_t(j) * kDim, kDim);
            if (d < best_d) best_d = d, best = j;
        }
        ASSERT_EQ(list[size_t(i)], best) << "row " << i;
        ASSERT_EQ(dist2[size_t(i)], best_d);
        ASSERT_LT(best, 12);
    }
}

}  // namespace
