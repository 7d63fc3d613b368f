/*
 * Checks that the number of threads changes no bit of the built index and no search result. A run
 * sets the team size, builds an index, searches it and copies everything into a Snapshot; the
 * one-thread snapshot is then compared with those of larger teams. It is also compared with the
 * sequence of values from the plain reference model, since agreement between teams alone would not
 * reveal an error common to them all.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cstring>
#include <vector>

#include "reference_model.hpp"

using tavrin_l2::Config;
using tavrin_l2::SearchResult;
using tavrin_l2::TavrinL2;

namespace {

// Holds copies rather than pointers, because the index that owns the arrays is destroyed when run
// returns.
struct Snapshot {
    std::vector<float> proj, scales, norms, resid_norms;
    std::vector<int8_t> codes;
    std::vector<std::vector<int32_t>> bounded, exact;
};

template <typename T>
std::vector<T> copy(const T* p, int64_t count) {
    return std::vector<T>(p, p + count);
}

// The team size must be set before the build, so that both building and searching use it. It stays
// set on return, and the fixture's TearDown resets it.
Snapshot run(const std::vector<uint8_t>& db, int32_t n, const Config& cfg,
             const std::vector<std::vector<float>>& queries, int threads) {
    omp_set_num_threads(threads);
    TavrinL2 index(cfg);
    index.build(db.data(), n);
    Snapshot s;
    s.proj = copy(index.proj(), int64_t(cfg.stage1_dim) * cfg.dim);
    s.scales = copy(index.scales(), cfg.stage1_dim);
    s.norms = copy(index.norms(), n);
    s.resid_norms = copy(index.resid_norms(), n);
    s.codes = copy(index.codes(), int64_t(n) * cfg.stage1_dim);
    for (const auto& q : queries) {
        s.bounded.push_back(index.search(q.data()).indices);
        s.exact.push_back(index.search_exact(q.data()).indices);
    }
    return s;
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    // The size test comes first because memcmp reads as many bytes from b as a holds.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

void expect_identical(const Snapshot& a, const Snapshot& b) {
    EXPECT_TRUE(same_bits(a.proj, b.proj));
    EXPECT_TRUE(same_bits(a.scales, b.scales));
    EXPECT_TRUE(same_bits(a.norms, b.norms));
    EXPECT_TRUE(same_bits(a.resid_norms, b.resid_norms));
    EXPECT_TRUE(same_bits(a.codes, b.codes));
    EXPECT_EQ(a.bounded, b.bounded);
    EXPECT_EQ(a.exact, b.exact);
}

std::vector<std::vector<float>> queries_for(const std::vector<uint8_t>& db, int32_t n,
                                            int32_t dim) {
    std::vector<std::vector<float>> qs;
    for (int32_t i = 0; i < 6; ++i) {
        // With 130,000 rows, query 1 starts from row 104729, beyond the sample, and query 2 from
        // row 79458, inside it. The growing offset of 0.25 per query leaves query 0 an exact copy
        // of row 0.
        const int32_t row = int32_t((int64_t(i) * 104729) % n);
        std::vector<float> q(dim);
        for (int32_t t = 0; t < dim; ++t)
            q[t] = float(db[size_t(row) * dim + t]) + 0.25f * float(i);
        qs.push_back(q);
    }
    return qs;
}

class TeamSizes : public testing::Test {
protected:
    void TearDown() override { omp_set_num_threads(omp_get_num_procs()); }
};

}  // namespace

// More rows than the sample, so rows outside it can clamp; every thread gets work.
TEST_F(TeamSizes, LargeDatabaseIsBitIdenticalForOneTwoThreeAndEightThreads) {
    Config cfg;
    cfg.dim = 40;
    cfg.k = 20;
    const int32_t n = 130000;
    // Not const, because some later rows are overwritten below. Row 100000 gives i / 101 = 990, so
    // its columns run 0, 255, 255 and repeat; the next altered row has 991 and starts with 255,
    // 255, 0.
    auto db = reference::clustered_db(n, cfg.dim, 77);
    // Rows after the sample with extreme patterns project beyond its range and clamp.
    for (int32_t i = 100000; i < n; i += 101)
        for (int32_t t = 0; t < cfg.dim; ++t)
            db[size_t(i) * cfg.dim + t] = ((i / 101 + t) % 3) ? 255 : 0;
    const auto queries = queries_for(db, n, cfg.dim);
    const Snapshot one = run(db, n, cfg, queries, 1);
    int clamped = 0;
    // Counting starts at the first code of row 100000. Codes of sampled rows stay within 121 in
    // magnitude, so 127 or -128 here marks a clamped value, and without one this test would not
    // cover clamping.
    for (size_t p = size_t(100000) * cfg.stage1_dim; p < one.codes.size(); ++p)
        clamped += one.codes[p] == 127 || one.codes[p] == -128;
    EXPECT_GT(clamped, 0);
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        expect_identical(one, run(db, n, cfg, queries, threads));
    }
    // Comparing the one-thread snapshot is enough, since the other teams were just shown to equal
    // it.
    const auto model = reference::encode(db, n, cfg);
    EXPECT_TRUE(same_bits(one.codes, model.codes));
    EXPECT_TRUE(same_bits(one.resid_norms, model.resid_norms));
    for (size_t qi = 0; qi < queries.size(); ++qi) {
        EXPECT_EQ(one.exact[qi], reference::exact(db, n, cfg, queries[qi].data()));
        EXPECT_EQ(one.bounded[qi], reference::bounded(db, n, cfg, model, queries[qi].data()));
    }
}

// Past the first encoding chunk of 500,000 rows; a small dim keeps it quick.
TEST_F(TeamSizes, DatabaseBeyondOneEncodingChunkIsBitIdentical) {
    Config cfg;
    cfg.dim = 4;
    cfg.stage1_dim = 3;
    // Leaves 30,001 rows for the second chunk.
    const int32_t n = 530001;
    const auto db = reference::clustered_db(n, cfg.dim, 5);
    const auto queries = queries_for(db, n, cfg.dim);
    const Snapshot one = run(db, n, cfg, queries, 1);
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        expect_identical(one, run(db, n, cfg, queries, threads));
    }
    const auto model = reference::encode(db, n, cfg);
    EXPECT_TRUE(same_bits(one.codes, model.codes));
    EXPECT_TRUE(same_bits(one.norms, model.norms));
    EXPECT_TRUE(same_bits(one.resid_norms, model.resid_norms));
}
