/*
 * Checks that a batch search returns, row by row, what the single-query searches return for the
 * same queries, for both the bounded and the exact search. Results land in flat arrays of nq * k
 * entries, where query q owns the k entries from q * k onwards. Entries without a result hold id
 * -1 and an infinite distance, which also covers an index that was never built.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <limits>
#include <vector>

#include "reference_model.hpp"

using tavrin_l2::Config;
using tavrin_l2::TavrinL2;

namespace {

// Byte-valued and fractional queries, so both distance paths are compared.
std::vector<float> make_queries(const std::vector<uint8_t>& db, int32_t n, int32_t dim,
                                int64_t nq) {
    // Odd queries copy a database row exactly, while even ones add 0, 0.3 or 0.6 by column. The
    // stride of 7919 spreads the chosen rows: with 5,000 rows, query 1 takes row 2919.
    std::vector<float> qs(size_t(nq) * dim);
    for (int64_t q = 0; q < nq; ++q)
        for (int32_t t = 0; t < dim; ++t)
            qs[q * dim + t] = float(db[size_t((q * 7919) % n) * dim + t]) +
                              ((q % 2) ? 0.0f : 0.3f * float(t % 3));
    return qs;
}

}  // namespace

TEST(Batch, RowsEqualSingleQueryResultsWithTheirDistances) {
    struct Case {
        int32_t n, dim, k;
        bool postfilter;
        int threads;
    };
    // The third case asks for 400 neighbours of 300 rows, so at least 100 entries per query must
    // be padding. Its dim of 9 also lowers stage1_dim from 16 to 9.
    const Case cases[] = {{5000, 24, 10, true, 2},
                          {5000, 24, 10, false, 3},
                          {300, 9, 400, true, 2},
                          {3000, 130, 1, true, 1},
                          {40000, 16, 25, true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << "x" << c.dim << " k " << c.k);
        omp_set_num_threads(c.threads);
        Config cfg;
        cfg.dim = c.dim;
        cfg.stage1_dim = std::min(c.dim, 16);
        cfg.k = c.k;
        cfg.postfilter = c.postfilter;
        const auto db = reference::clustered_db(c.n, c.dim, 9);
        TavrinL2 index(cfg);
        index.build(db.data(), c.n);
        const int64_t nq = 37;
        const auto qs = make_queries(db, c.n, c.dim, nq);
        std::vector<int32_t> ids(nq * c.k), exact_ids(nq * c.k);
        std::vector<float> dists(nq * c.k), exact_dists(nq * c.k);
        index.search_batch(qs.data(), nq, c.k, ids.data(), dists.data());
        index.search_exact_batch(qs.data(), nq, c.k, exact_ids.data(), exact_dists.data());
        for (int64_t q = 0; q < nq; ++q) {
            const float* query = qs.data() + q * c.dim;
            const auto single = index.search(query).indices;
            const auto single_exact = index.search_exact(query).indices;
            for (int32_t p = 0; p < c.k; ++p) {
                const size_t at = size_t(q * c.k + p);
                if (p < int32_t(single.size())) {
                    ASSERT_EQ(ids[at], single[p]) << "query " << q;
                    // With postfilter on, reported distances must equal the exact squared
                    // distance. With it off, only the ids of filled entries are compared.
                    if (c.postfilter) {
                        ASSERT_EQ(dists[at], index.l2_sq(single[p], query));
                    }
                } else {
                    ASSERT_EQ(ids[at], -1);
                    ASSERT_EQ(dists[at], std::numeric_limits<float>::infinity());
                }
                if (p < int32_t(single_exact.size())) {
                    ASSERT_EQ(exact_ids[at], single_exact[p]) << "query " << q;
                    ASSERT_EQ(exact_dists[at], index.l2_sq(single_exact[p], query));
                } else {
                    ASSERT_EQ(exact_ids[at], -1);
                }
            }
        }
    }
    // The team size outlives the test body, so it is put back to the processor count for whatever
    // runs next.
    omp_set_num_threads(omp_get_num_procs());
}

TEST(Batch, UnbuiltIndexPadsEveryRow) {
    TavrinL2 index{Config{}};
    std::vector<float> qs(2 * 128, 1.0f);
    std::vector<int32_t> ids(6, 7);
    std::vector<float> dists(6, 7.0f);
    index.search_batch(qs.data(), 2, 3, ids.data(), dists.data());
    for (int32_t id : ids) EXPECT_EQ(id, -1);
    // The ids are overwritten so that the -1 values checked next must come from the exact search,
    // not from the call before it.
    std::fill(ids.begin(), ids.end(), 7);
    index.search_exact_batch(qs.data(), 2, 3, ids.data(), dists.data());
    for (int32_t id : ids) EXPECT_EQ(id, -1);
    for (float d : dists) EXPECT_TRUE(std::isinf(d));
}
