// A deterministic k-means over byte rows, in integers: centroids are bytes, every
// assignment is the exact nearest centroid (ties to the smaller list, assign.hpp),
// every update the exact mean of a list rounded to the nearest byte. The same seed and
// rows give the same centroids for any thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/kernels.hpp"
#include "partition/principal.hpp"

namespace tavrin_l2::detail {

struct KMeansOptions {
    int32_t lists = 1;
    int32_t seed = 42;
    int32_t iterations = 10;
    // Rows trained on: this many a list at most (all rows when there are fewer).
    int64_t rows_per_list = 64;
};

struct KMeansResult {
    std::vector<uint8_t> centroids;  // lists x dim
    int32_t iterations_run = 0;
    int64_t exact_distances = 0;  // computed by the training's assignments
};

// `count` distinct rows of [0, n), in the order a seeded Fisher-Yates shuffle draws them.
std::vector<int32_t> seeded_sample(int32_t n, int64_t count, int32_t seed);

// Trains on the rows `sample` (at least options.lists of them) of data (rows of dim
// bytes), the assignments bounding with `basis`.
KMeansResult train_kmeans(const kernels::KernelTable& kt, const uint8_t* data, int32_t dim,
                          const std::vector<int32_t>& sample, const PrincipalBasis& basis,
                          const KMeansOptions& options);

}  // namespace tavrin_l2::detail
