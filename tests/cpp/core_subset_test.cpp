// Range search and searches over allowed rows: the same bits at every team size, and
// the same as the plain path (filters off) on one thread. What the answers are is
// checked against oracles in tests/python/test_range_and_allowed.py.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <tavrin_l2/tavrin_l2.hpp>

#include "common/row_set.hpp"

using tavrin_l2::Config;
using tavrin_l2::TavrinL2;

namespace {

constexpr int32_t kDim = 32;
// Enough bytes that every scan goes parallel, so slices move with the team size.
constexpr int32_t kRows = 60000;

struct Answers {
    std::vector<std::vector<int32_t>> single;
    std::vector<int32_t> batch_ids;
    std::vector<float> batch_dists;
    std::vector<std::vector<float>> range_dists;
    std::vector<int32_t> range_ids;
    std::vector<int64_t> lims;
    bool operator==(const Answers& o) const {
        return single == o.single && batch_ids == o.batch_ids &&
               std::memcmp(batch_dists.data(), o.batch_dists.data(),
                           batch_dists.size() * sizeof(float)) == 0 &&
               range_dists == o.range_dists && range_ids == o.range_ids && lims == o.lims;
    }
};

Answers run(const TavrinL2& index, const std::vector<float>& queries, const uint8_t* allowed,
            float radius, int threads, bool filters) {
    omp_set_num_threads(threads);
    tavrin_l2::SearchOptions options;
    options.filters = filters;
    const int64_t nq = int64_t(queries.size()) / kDim;
    const int32_t k = 9;
    Answers a;
    for (int64_t q = 0; q < nq; ++q) {
        const float* query = queries.data() + q * kDim;
        a.single.push_back(index.search(query, {}, allowed, options).indices);
        a.single.push_back(index.search_exact(query, allowed, options).indices);
        std::vector<int32_t> ids;
        std::vector<float> dists;
        index.search_range(query, radius, allowed, ids, dists, options);
        a.single.push_back(ids);
        a.range_dists.push_back(dists);
    }
    for (auto batch : {&TavrinL2::search_batch, &TavrinL2::search_exact_batch}) {
        std::vector<int32_t> ids(size_t(nq * k));
        std::vector<float> dists(size_t(nq * k));
        (index.*batch)(queries.data(), nq, k, ids.data(), dists.data(), allowed, options);
        a.batch_ids.insert(a.batch_ids.end(), ids.begin(), ids.end());
        a.batch_dists.insert(a.batch_dists.end(), dists.begin(), dists.end());
    }
    const std::vector<float> radii(size_t(nq), radius);
    tavrin_l2::RangeResults r =
        index.search_range_batch(queries.data(), nq, radii.data(), allowed, -1, options);
    a.range_ids = r.ids;
    a.lims = r.lims;
    return a;
}

TEST(SubsetSearch, SameBitsAtEveryTeamSizeAndOnThePlainPath) {
    std::mt19937 gen(3);
    std::vector<uint8_t> db(size_t(kRows) * kDim);
    // Clusters, so distances near the radius and ties are common.
    std::vector<uint8_t> centres(8 * kDim);
    for (auto& c : centres) c = uint8_t(gen() % 256);
    for (int32_t i = 0; i < kRows; ++i)
        for (int32_t t = 0; t < kDim; ++t)
            db[size_t(i) * kDim + t] =
                uint8_t(std::clamp(int(centres[(i % 8) * kDim + t]) + int(gen() % 5) - 2, 0, 255));
    Config cfg;
    cfg.dim = kDim;
    cfg.stage1_dim = 16;
    cfg.k = 9;
    TavrinL2 index(cfg);
    index.build(db.data(), kRows);

    std::vector<float> queries;
    // More queries than a batch needs before it shares passes over the rows.
    for (int q = 0; q < 10; ++q)
        for (int32_t t = 0; t < kDim; ++t)
            queries.push_back(float(db[size_t(q * 977) * kDim + t]) + (q % 2 ? 0.3f : 0.0f));
    std::vector<uint8_t> sparse(kRows, 0), half(kRows, 0);
    for (int32_t i = 0; i < kRows; ++i) {
        sparse[size_t(i)] = gen() % 100 == 0;
        half[size_t(i)] = gen() % 2;
    }
    const std::vector<const uint8_t*> masks = {nullptr, sparse.data(), half.data()};
    for (const uint8_t* allowed : masks) {
        const Answers plain = run(index, queries, allowed, 90.0f, 1, false);
        // The radius cuts through the clusters: some rows in, most out.
        EXPECT_GT(plain.range_ids.size(), 0u);
        EXPECT_LT(plain.range_ids.size(), size_t(kRows));
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE(threads);
            EXPECT_TRUE(run(index, queries, allowed, 90.0f, threads, true) == plain);
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

// The mask is read sixty-four bytes at a time, in slices on a team when it is long:
// lengths around those edges, sparse and dense masks, and any non-zero byte allows.
TEST(AllowedRows, EveryNonZeroByteInOrderAtEveryLengthAndTeamSize) {
    std::mt19937 gen(11);
    for (int32_t n : {0, 1, 15, 16, 63, 64, 65, 127, 129, 1000, (1 << 20) + 77}) {
        for (int per_mille : {0, 1, 100, 500, 1000}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << ", per mille " << per_mille);
            std::vector<uint8_t> mask(static_cast<size_t>(n));
            std::vector<int32_t> expected;
            for (int32_t i = 0; i < n; ++i) {
                if (int(gen() % 1000) < per_mille) mask[size_t(i)] = uint8_t(1 + gen() % 255);
                if (mask[size_t(i)]) expected.push_back(i);
            }
            for (int threads : {1, 2, 3}) {
                omp_set_num_threads(threads);
                EXPECT_EQ(tavrin_l2::detail::allowed_rows(tavrin_l2::kernels::active_table(),
                                                          mask.data(), n),
                          expected);
            }
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

}  // namespace
