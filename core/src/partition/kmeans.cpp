#include "partition/kmeans.hpp"

#include <algorithm>
#include <numeric>

#include "common/parallel.hpp"
#include "index/basis.hpp"
#include "partition/assign.hpp"

namespace tavrin_l2::detail {
namespace {

// Centroids a training row's assignment computes exactly: those with the smallest bounds.
constexpr int32_t kTrainingShortlist = 4;

}  // namespace

std::vector<int32_t> seeded_sample(int32_t n, int64_t count, int32_t seed) {
    std::vector<int32_t> all(size_t(std::max(n, 0)));
    std::iota(all.begin(), all.end(), 0);
    Mt19937 gen(uint32_t(seed) ^ 0x9e3779b9u);
    count = std::min<int64_t>(count, n);
    for (int64_t i = 0; i < count; ++i) {
        // Lemire-free and unbiased enough for a sample: a 64-bit product of two draws.
        const uint64_t draw = (uint64_t(gen.next()) << 32) | gen.next();
        const int64_t j = i + int64_t(draw % uint64_t(n - i));
        std::swap(all[size_t(i)], all[size_t(j)]);
    }
    all.resize(size_t(count));
    return all;
}

namespace {

// A list's mean rounded to the nearest byte, halves up: exact integer arithmetic.
uint8_t rounded_mean(int64_t sum, int64_t count) {
    return uint8_t((2 * sum + count) / (2 * count));
}

}  // namespace

KMeansResult train_kmeans(const kernels::KernelTable& kt, const uint8_t* data, int32_t dim,
                          const std::vector<int32_t>& sample, const PrincipalBasis& basis,
                          const KMeansOptions& options) {
    KMeansResult out;
    const int32_t L = options.lists, D = dim;
    const int64_t S = int64_t(sample.size());

    // The first L sampled rows start the centroids.
    out.centroids.resize(size_t(L) * D);
    for (int32_t j = 0; j < L; ++j)
        std::copy_n(data + int64_t(sample[size_t(j)]) * D, D, out.centroids.data() + size_t(j) * D);

    std::vector<int32_t> list(static_cast<size_t>(S), -1), previous(static_cast<size_t>(S), -1),
        dist2(static_cast<size_t>(S));
    const Slices slices = Slices::for_team(S, int64_t(D) * 8);
    for (int32_t it = 0; it < options.iterations; ++it) {
        const CentroidTable table(kt, out.centroids.data(), L, D, basis, kBoundWidth);
        // Training needs good centroids, not the exact nearest of every sampled row: the
        // nearest of the few centroids with the smallest bounds.
        assign_nearest(kt, table, data, sample.data(), S, list.data(), dist2.data(),
                       &out.exact_distances, kTrainingShortlist);
        ++out.iterations_run;
        if (list == previous) break;
        previous = list;
        // Each slice's sums are exact integers, so their total does not depend on how
        // the rows were sliced.
        std::vector<std::vector<int64_t>> sums(size_t(slices.count));
        std::vector<std::vector<int64_t>> counts(size_t(slices.count));
        parallel_for_each(slices.count, [&](int64_t s) {
            std::vector<int64_t>& sum = sums[size_t(s)];
            std::vector<int64_t>& cnt = counts[size_t(s)];
            sum.assign(size_t(L) * D, 0);
            cnt.assign(size_t(L), 0);
            for (int64_t i = slices.begin(s); i < slices.end(s); ++i) {
                const int32_t j = list[size_t(i)];
                const uint8_t* x = data + int64_t(sample[size_t(i)]) * D;
                int64_t* acc = sum.data() + size_t(j) * D;
                for (int32_t t = 0; t < D; ++t) acc[t] += x[t];
                ++cnt[size_t(j)];
            }
        });
        std::vector<int64_t> sum(size_t(L) * D, 0), cnt(size_t(L), 0);
        for (int64_t s = 0; s < slices.count; ++s) {
            for (size_t k = 0; k < sum.size(); ++k) sum[k] += sums[size_t(s)][k];
            for (size_t k = 0; k < cnt.size(); ++k) cnt[k] += counts[size_t(s)][k];
        }
        for (int32_t j = 0; j < L; ++j) {
            if (cnt[size_t(j)] == 0) continue;
            for (int32_t t = 0; t < D; ++t)
                out.centroids[size_t(j) * D + t] =
                    rounded_mean(sum[size_t(j) * D + t], cnt[size_t(j)]);
        }
        // An empty list takes half of the largest one: a copy of its centroid one
        // unit apart in one component, so the next assignment splits its rows.
        for (int32_t j = 0; j < L; ++j) {
            if (cnt[size_t(j)] != 0) continue;
            const int32_t big = int32_t(std::max_element(cnt.begin(), cnt.end()) - cnt.begin());
            if (cnt[size_t(big)] < 2) break;
            uint8_t* c = out.centroids.data() + size_t(j) * D;
            std::copy_n(out.centroids.data() + size_t(big) * D, D, c);
            const int32_t t = (j + it) % std::max(D, 1);
            if (D > 0) c[t] = c[t] < 255 ? uint8_t(c[t] + 1) : uint8_t(c[t] - 1);
            cnt[size_t(j)] = cnt[size_t(big)] / 2;
            cnt[size_t(big)] -= cnt[size_t(j)];
        }
    }
    return out;
}

}  // namespace tavrin_l2::detail
