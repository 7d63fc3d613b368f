/*
 * Builds indexes over small generated databases and checks two ways of searching them: a scan by
 * lower bounds with an optional exact re-rank, and a full exact search. A test fills in a Config,
 * constructs the index from it, calls build and then searches, so a setting has to be in place
 * before construction. Expected values come from a reference model, from hand-worked cases or from
 * recomputing the bound through the public members. Index lists are compared in order and without
 * tolerance, so ties matter: equal values go to the smaller index. Further tests cover builds that
 * must throw, the state they leave behind, and rebuilding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "common/pair_order.hpp"
#include "reference_model.hpp"
#include "search/bounded_search.hpp"

using tavrin_l2::Config;
using tavrin_l2::SearchResult;
using tavrin_l2::TavrinL2;

namespace {

// Copies one row to floats and adds 0, 1, 2, 3 or 4 times the shift, repeating every five
// dimensions. A shift of 0 gives the row itself, at distance 0; a shift of 0.5 adds 0, 0.5, 1,
// 1.5, 2, 0 and so on.
std::vector<float> query_near(const std::vector<uint8_t>& db, int32_t row, int32_t dim,
                              float shift) {
    std::vector<float> q(dim);
    for (int32_t t = 0; t < dim; ++t)
        q[t] = float(db[size_t(row) * dim + t]) + shift * float(t % 5);
    return q;
}

void expect_zero_result(const SearchResult& r) {
    EXPECT_TRUE(r.indices.empty());
    EXPECT_EQ(r.k1, 0);
    EXPECT_EQ(r.k3, 0);
    // Compared exactly: a search that had recorded even a tiny time would not count as the zero
    // result.
    EXPECT_EQ(r.latency_ms, 0.0);
    EXPECT_EQ(r.bound_pairs, 0);
    EXPECT_EQ(r.bound_violations, 0);
}

}  // namespace

// Other tests lean on these values without setting them, for instance k = 10 and k1_min = 100 in
// the small database test and dim = 128 for the unbuilt index, so a changed default affects more
// than this test.
TEST(Records, DefaultsAreTheDocumentedOnes) {
    const Config c;
    EXPECT_EQ(c.dim, 128);
    EXPECT_EQ(c.stage1_dim, 64);
    EXPECT_EQ(c.seed, 42);
    EXPECT_EQ(c.k, 10);
    EXPECT_EQ(c.k1_fraction, 0.05);
    EXPECT_EQ(c.k1_min, 100);
    EXPECT_TRUE(c.postfilter);
    EXPECT_EQ(c.n_threads, 0);
    expect_zero_result(SearchResult{});
}

TEST(DistanceKernel, PlainCases) {
    const uint8_t bytes[] = {0, 255, 3};
    const float floats[] = {0.0f, 255.0f, 0.0f};
    EXPECT_EQ(tavrin_l2::l2_sq(bytes, floats, 2), 0.0f);
    // Starts at the third byte: (3 - 0)^2 = 9.
    EXPECT_EQ(tavrin_l2::l2_sq(bytes + 2, floats, 1), 9.0f);
    // A count of zero or below must give 0 without reading either pointer.
    EXPECT_EQ(tavrin_l2::l2_sq(nullptr, nullptr, 0), 0.0f);
    EXPECT_EQ(tavrin_l2::l2_sq(nullptr, nullptr, -4), 0.0f);
    const float tenth = 0.1f;
    const uint8_t zero = 0;
    // The query's fraction has to survive: rounding 0.1 to a whole number before subtracting would
    // give 0 here.
    EXPECT_EQ(tavrin_l2::l2_sq(&zero, &tenth, 1), tenth * tenth);
}

// The key packs a value and an index into one integer whose plain order is the ranking order. The
// table pins the odd cases: -0.0 and 0.0 count as equal, so indices 1, 2, 3 decide between them,
// and NaN of either sign comes after +inf, again by index.
TEST(PairOrder, ValueThenSmallerIndexWithNaNLast) {
    using tavrin_l2::detail::pair_key;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each row is strictly before the next.
    const std::pair<float, int32_t> ascending[] = {
        {-inf, 9}, {-2.0f, 0}, {-0.0f, 1}, {0.0f, 2}, {-0.0f, 3}, {1e-30f, 0},
        {1.0f, 4}, {1.0f, 5},  {inf, 0},   {nan, 0},  {-nan, 1},  {nan, 7},
    };
    // Comparing neighbours is enough, because < on the integer keys is transitive.
    for (size_t p = 1; p < std::size(ascending); ++p)
        EXPECT_LT(pair_key(ascending[p - 1].first, ascending[p - 1].second),
                  pair_key(ascending[p].first, ascending[p].second))
            << p;
}

TEST(CandidateCount, FromFractionMinimumAndSize) {
    using tavrin_l2::detail::candidate_count;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int32_t n;
        double fraction;
        int32_t k1_min;
        int32_t k1;
    };
    // The fraction of n is truncated, raised to the minimum, then held between 0 and n. 10019 x
    // 0.05 = 500.95 gives 500; 1999 x 0.05 = 99.95 is raised to 100; for n = 50 that same minimum
    // is cut to 50. A NaN fraction leaves the minimum to decide. 2000000000 x 1.5 = 3e9 does not
    // fit an int32_t, so the cap must apply before any narrowing.
    const Case cases[] = {
        {10019, 0.05, 100, 500}, {1999, 0.05, 100, 100}, {50, 0.05, 100, 50},
        {1000, 0.001, 5, 5},     {1000, nan, 7, 7},      {1000, nan, -7, 0},
        {1000, inf, 0, 1000},    {1000, -inf, 10, 10},   {1000, -0.5, -3, 0},
        {1000, 3e12, 0, 1000},   {0, 0.05, 100, 0},      {2000000000, 1.5, 0, 2000000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(candidate_count(c.n, c.fraction, c.k1_min), c.k1)
            << c.n << " x " << c.fraction << " min " << c.k1_min;
}

TEST(Search, UnbuiltIndexReturnsTheZeroResult) {
    // Never built on purpose: both searches must return the zero result, while dim() already
    // answers from the configuration.
    TavrinL2 index{Config{}};
    std::vector<float> q(128, 1.0f);
    expect_zero_result(index.search(q.data()));
    expect_zero_result(index.search_exact(q.data()));
    EXPECT_FALSE(index.built());
    EXPECT_EQ(index.num_vectors(), 0);
    EXPECT_EQ(index.build_seconds(), 0.0);
    EXPECT_EQ(index.dim(), 128);
}

TEST(Search, EveryResultMatchesThePlainModel) {
    struct Case {
        int32_t n, dim, r, k, k1_min;
        double fraction;
        bool postfilter;
    };
    // The settings reach the edges: k above the candidate count (1000 against 77), k1_min above n
    // (900 against 777), stage1_dim of 0, equal to dim and above dim (40 against 20), k = 0, and
    // the re-rank switched on and off.
    const Case cases[] = {
        {3000, 24, 16, 10, 100, 0.05, true}, {3000, 24, 16, 10, 100, 0.05, false},
        {3000, 24, 16, 7, 20, 0.001, true},  {3000, 24, 16, 50, 5, 0.0, false},
        {777, 9, 4, 1000, 10, 0.1, true},    {777, 9, 4, 3, 900, 0.0, true},
        {500, 16, 0, 5, 30, 0.0, true},      {400, 12, 12, 0, 40, 0.0, true},
        {640, 20, 40, 12, 64, 0.0, false},
    };
    for (const Case& c : cases) {
        Config cfg;
        cfg.dim = c.dim;
        cfg.stage1_dim = c.r;
        cfg.k = c.k;
        cfg.k1_min = c.k1_min;
        cfg.k1_fraction = c.fraction;
        cfg.postfilter = c.postfilter;
        const auto db = reference::clustered_db(c.n, c.dim, uint32_t(c.n + c.dim));
        TavrinL2 index(cfg);
        index.build(db.data(), c.n);
        const auto enc = reference::encode(db, c.n, cfg);
        for (int32_t qi = 0; qi < 25; ++qi) {
            // The stride of 131 spreads the queries over the rows. Each third query equals a
            // stored row; the others move away from theirs as qi grows, up to a shift of 0.37 x 23
            // = 8.51.
            const auto q = query_near(db, (qi * 131) % c.n, c.dim, qi % 3 == 0 ? 0.0f : 0.37f * qi);
            SCOPED_TRACE(testing::Message() << "n " << c.n << " dim " << c.dim << " r " << c.r
                                            << " k " << c.k << " query " << qi);
            const SearchResult b = index.search(q.data());
            EXPECT_EQ(b.indices, reference::bounded(db, c.n, cfg, enc, q.data()));
            const SearchResult e = index.search_exact(q.data());
            EXPECT_EQ(e.indices, reference::exact(db, c.n, cfg, q.data()));
            // The exact search picks no candidates, so k1 stays 0 and k3 counts each row as
            // measured.
            EXPECT_EQ(e.k1, 0);
            EXPECT_EQ(e.k3, c.n);
            EXPECT_EQ(e.bound_pairs, c.n);
            EXPECT_EQ(b.bound_pairs, c.n);
            // k3 counts exact distances in the bounded search too: one per candidate with the
            // re-rank, none without it.
            EXPECT_EQ(b.k3, c.postfilter ? b.k1 : 0);
            EXPECT_EQ(b.bound_violations + e.bound_violations, 0);
        }
    }
}

TEST(Search, LowerBoundMemberAgreesWithTheScan) {
    Config cfg;
    cfg.dim = 16;
    cfg.stage1_dim = 8;
    // With k and k1_min both equal to the row count and no re-rank, the result lists the whole
    // database in bound order, which the loop below can then walk.
    cfg.k = 300;
    cfg.k1_min = 300;
    cfg.postfilter = false;
    const auto db = reference::clustered_db(300, 16, 3);
    TavrinL2 index(cfg);
    index.build(db.data(), 300);
    const auto q = query_near(db, 17, 16, 0.0f);
    const SearchResult r = index.search(q.data());
    ASSERT_EQ(r.indices.size(), 300u);
    // The query equals row 17: its bound is the smallest and not above 0 by more
    // than rounding; the member must reproduce the order of the scan.
    float prev = -std::numeric_limits<float>::infinity();
    for (int32_t idx : r.indices) {
        float qproj[64];
        float p2 = 0.0f, err = 0.0f, qs = 0.0f;
        for (float v : q) qs += v * v;
        // Squares the rounded root instead of using qs directly. The two can differ in the last
        // bits, and the bound has to be fed the same norm as the scan for the orders to agree.
        const float qn = std::sqrt(qs) * std::sqrt(qs);
        for (int j = 0; j < 8; ++j) {
            float y = 0.0f;
            for (int t = 0; t < 16; ++t) y += index.proj()[j * 16 + t] * q[t];
            qproj[j] = y;
            p2 += y * y;
            // Each projected component adds half its scale times its magnitude, so signs cannot
            // cancel: a scale of 0.5 and y = -3 add 0.75.
            err += (0.5f * index.scales()[j]) * std::fabs(y);
        }
        // Rounding can push p2 slightly above qn; without the clamp the root would be NaN and the
        // comparison below would fail.
        const float lb = index.lb_l2(idx, qproj, std::sqrt(std::max(qn - p2, 0.0f)), err, qn);
        EXPECT_LE(prev, lb);
        prev = lb;
    }
    // Compares the bytes of the first row, not its index, so a duplicate of row 17 with a smaller
    // index could come first and still pass.
    EXPECT_TRUE(std::equal(db.begin() + 16 * r.indices[0], db.begin() + 16 * r.indices[0] + 16,
                           db.begin() + 16 * 17));
}

// The default fraction gives 2 of 50 rows, the default minimum raises that to 100, and the row
// count cuts it to 50. With each row re-ranked by exact distance, the bounds can no longer change
// the answer.
TEST(Search, SmallDatabaseWithLargeMinimumEqualsExactSearch) {
    Config cfg;
    cfg.dim = 8;
    cfg.stage1_dim = 4;
    const auto db = reference::clustered_db(50, 8, 1);
    TavrinL2 index(cfg);
    index.build(db.data(), 50);
    const auto q = query_near(db, 3, 8, 1.3f);
    const SearchResult b = index.search(q.data());
    EXPECT_EQ(b.k1, 50);
    EXPECT_EQ(b.k3, 50);
    EXPECT_EQ(b.indices, index.search_exact(q.data()).indices);
}

TEST(Search, KAboveCandidatesAndZeroK) {
    Config cfg;
    cfg.dim = 8;
    cfg.stage1_dim = 4;
    // 1000 x 0.001 = 1 candidate, raised to 5 by k1_min. The default k of 10 can then return no
    // more than those 5.
    cfg.k1_fraction = 0.001;
    cfg.k1_min = 5;
    const auto db = reference::clustered_db(1000, 8, 4);
    const auto q = query_near(db, 10, 8, 0.5f);
    {
        TavrinL2 index(cfg);
        index.build(db.data(), 1000);
        const SearchResult r = index.search(q.data());
        EXPECT_EQ(r.k1, 5);
        EXPECT_EQ(r.indices.size(), 5u);
    }
    // A k of zero or below empties the list but does not skip the work: the counters still report
    // the scan and the re-rank.
    for (int32_t k : {0, -3}) {
        cfg.k = k;
        TavrinL2 index(cfg);
        index.build(db.data(), 1000);
        const SearchResult b = index.search(q.data());
        EXPECT_TRUE(b.indices.empty());
        EXPECT_EQ(b.k1, 5);
        EXPECT_EQ(b.k3, 5);
        EXPECT_EQ(b.bound_pairs, 1000);
        const SearchResult e = index.search_exact(q.data());
        EXPECT_TRUE(e.indices.empty());
        EXPECT_EQ(e.k3, 1000);
    }
}

TEST(Search, EmptyDatabaseStillMeasures) {
    TavrinL2 index{Config{}};
    // A null pointer is accepted with zero rows. Unlike the unbuilt case, this index has gone
    // through build.
    index.build(nullptr, 0);
    std::vector<float> q(128, 0.0f);
    for (const SearchResult& r : {index.search(q.data()), index.search_exact(q.data())}) {
        EXPECT_TRUE(r.indices.empty());
        EXPECT_EQ(r.k1, 0);
        EXPECT_EQ(r.k3, 0);
        EXPECT_EQ(r.bound_pairs, 0);
    }
}

TEST(Search, DuplicatesAreListedSmallerIndexFirst) {
    Config cfg;
    cfg.dim = 4;
    cfg.stage1_dim = 2;
    cfg.k = 4;
    cfg.k1_min = 2;  // the cut falls between equal bounds
    // Rows 1, 3 and 4 equal the query. Row 0 is at 64 + 49 + 36 + 25 = 174 and row 2 at 39630, so
    // the exact top four are 1, 3, 4, 0.
    std::vector<uint8_t> db = {9, 9, 9, 9, 1, 2, 3, 4, 200, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4};
    TavrinL2 index(cfg);
    index.build(db.data(), 5);
    const std::vector<float> q = {1, 2, 3, 4};
    EXPECT_EQ(index.search_exact(q.data()).indices, (std::vector<int32_t>{1, 3, 4, 0}));
    // Two candidates are kept, so row 4 is dropped although its bound equals theirs, and the
    // result is shorter than k.
    EXPECT_EQ(index.search(q.data()).indices, (std::vector<int32_t>{1, 3}));
    cfg.postfilter = false;
    TavrinL2 by_bounds(cfg);
    by_bounds.build(db.data(), 5);
    EXPECT_EQ(by_bounds.search(q.data()).indices, (std::vector<int32_t>{1, 3}));
}

TEST(Search, PrecomputedNormReplacesTheQueryNormOnlyInTheBound) {
    Config cfg;
    cfg.dim = 16;
    cfg.stage1_dim = 8;
    cfg.k1_min = 600;
    const auto db = reference::clustered_db(600, 16, 8);
    TavrinL2 index(cfg);
    index.build(db.data(), 600);
    const auto q = query_near(db, 5, 16, 0.2f);
    float s = 0.0f;
    for (float v : q) s += v * v;
    // Passing the norm the search would compute itself changes nothing, and the extra second value
    // is ignored.
    EXPECT_EQ(index.search(q.data(), {std::sqrt(s), 99.0f}).indices,
              index.search(q.data()).indices);
    // The sign has no effect on the result, in line with a bound that uses the square of the norm.
    EXPECT_EQ(index.search(q.data(), {-std::sqrt(s)}).indices, index.search(q.data()).indices);
    // With every row a candidate the exact re-rank hides even a wrong norm.
    EXPECT_EQ(index.search(q.data(), {1e6f}).indices, index.search_exact(q.data()).indices);
    EXPECT_EQ(index.search_exact(q.data(), {3.0f}).indices, index.search_exact(q.data()).indices);
}

TEST(Search, NaNAndInfiniteQueriesTerminateInsideTheirArrays) {
    Config cfg;
    cfg.dim = 8;
    cfg.stage1_dim = 8;
    cfg.k = 20;
    cfg.k1_min = 40;
    const auto db = reference::clustered_db(3000, 8, 6);
    for (bool postfilter : {true, false}) {
        cfg.postfilter = postfilter;
        TavrinL2 index(cfg);
        index.build(db.data(), 3000);
        for (float bad :
             {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
              -std::numeric_limits<float>::infinity()}) {
            std::vector<float> q(8, 1.0f);
            q[3] = bad;
            const SearchResult b = index.search(q.data());
            const SearchResult e = index.search_exact(q.data());
            // NaN must still be ranked, not dropped: 3000 rows give 150 candidates, so a full k of
            // 20 has to come back.
            EXPECT_EQ(b.indices.size(), 20u);
            EXPECT_EQ(e.indices.size(), 20u);
            for (int32_t i : b.indices) EXPECT_TRUE(i >= 0 && i < 3000);
            // Every distance is NaN or +inf: ties all the way, so the smallest indices.
            for (int32_t p = 0; p < 20; ++p) EXPECT_EQ(e.indices[p], p);
        }
    }
}

TEST(Build, RefusesAStage1DimOutOfRangeBeforeAllocating) {
    std::vector<uint8_t> db(80, 1);
    struct Case {
        int32_t dim, r, n;
        const char* message;
    };
    // Negative counts beside a negative stage1_dim: the setting is named first,
    // whatever their product would be.
    for (const Case c : {Case{8, 65, 10, "stage1_dim must be at most 64"},
                         Case{8, -4, 2, "stage1_dim must not be negative"},
                         Case{0, -1, 0, "stage1_dim must not be negative"},
                         Case{-2147483647 - 1, -1, 2, "stage1_dim must not be negative"},
                         Case{8, -1, -2147483647 - 1, "stage1_dim must not be negative"}}) {
        Config cfg;
        cfg.dim = c.dim;
        cfg.stage1_dim = c.r;
        TavrinL2 index(cfg);
        // Caught by hand so the message can be checked as well as the type; the failure line
        // reports a build that did not throw.
        try {
            index.build(db.data(), c.n);
            ADD_FAILURE() << "expected invalid_argument for stage1_dim " << c.r;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_FALSE(index.built());
        // The requested count is kept even after a refused build, negative or not, so built() and
        // not num_vectors() tells whether the index can be used.
        EXPECT_EQ(index.num_vectors(), c.n);
        EXPECT_EQ(index.proj(), nullptr);
        EXPECT_EQ(index.codes(), nullptr);
        std::vector<float> q(8, 1.0f);
        EXPECT_TRUE(index.search(q.data()).indices.empty());
    }
}

TEST(Build, BadSizesThrowAndLeaveTheIndexUnbuiltButRebuildable) {
    std::vector<uint8_t> db(64, 1);
    struct Case {
        int32_t dim, r, n;
    };
    // Two negative counts must not multiply into a valid size (a negative stage1_dim is
    // refused as a setting, above); the last case needs more memory than the machine has.
    for (const Case c :
         {Case{8, 4, -1}, Case{-8, 4, 2}, Case{-8, 4, -2}, Case{128, 64, 2147483647}}) {
        Config cfg;
        cfg.dim = c.dim;
        cfg.stage1_dim = c.r;
        TavrinL2 index(cfg);
        EXPECT_THROW(index.build(db.data(), c.n), std::bad_alloc)
            << c.dim << " " << c.r << " " << c.n;
        EXPECT_FALSE(index.built());
        EXPECT_EQ(index.num_vectors(), c.n);
        EXPECT_EQ(index.codes(), nullptr);
    }
    Config cfg;
    cfg.dim = -8;
    cfg.stage1_dim = 0;
    TavrinL2 index(cfg);
    // With stage1_dim 0 a negative dim surfaces as std::length_error, which does not derive from
    // std::bad_alloc; a caller catching just the latter would miss it.
    EXPECT_THROW(index.build(db.data(), 2), std::length_error);
    EXPECT_FALSE(index.built());

    Config ok;
    ok.dim = 8;
    ok.stage1_dim = 4;
    TavrinL2 again(ok);
    // The same object fails first and is then built with 8 rows of 8 bytes, exactly the 64 in db,
    // to show that a failed build leaves nothing in the way.
    EXPECT_THROW(again.build(db.data(), -5), std::bad_alloc);
    again.build(db.data(), 8);
    EXPECT_TRUE(again.built());
    EXPECT_EQ(again.num_vectors(), 8);
}

TEST(Build, RebuildReplacesEverythingButTheBasis) {
    Config cfg;
    cfg.dim = 16;
    cfg.stage1_dim = 8;
    const auto db = reference::clustered_db(400, 16, 12);
    TavrinL2 index(cfg);
    index.build(db.data(), 400);
    // Copies the 8 x 16 values, since comparing through the index's own pointer after the rebuild
    // would compare the basis with itself.
    const std::vector<float> proj(index.proj(), index.proj() + 128);
    EXPECT_GT(index.build_seconds(), 0.0);
    EXPECT_LT(index.build_seconds(), 60.0);
    // Starts at row 100 of the original data, so original row 150 becomes row 50, which is the
    // index expected below.
    index.build(db.data() + 16 * 100, 250);
    EXPECT_EQ(index.num_vectors(), 250);
    EXPECT_EQ(std::vector<float>(index.proj(), index.proj() + 128), proj);
    const auto q = query_near(db, 150, 16, 0.0f);
    EXPECT_EQ(index.search_exact(q.data()).indices[0], 50);
    EXPECT_EQ(index.l2_sq(50, q.data()), tavrin_l2::l2_sq(db.data() + 150 * 16, q.data(), 16));
}

TEST(SmallestBounds, AreTheSmallestLowerBoundsInPairOrder) {
    // Duplicate rows give equal bounds at the cut, which the smaller index must win.
    Config c;
    c.dim = 16;
    c.stage1_dim = 8;
    std::vector<uint8_t> db(size_t(300) * c.dim);
    for (size_t i = 0; i < db.size(); ++i) db[i] = uint8_t((i * 37 + (i / 16) % 7) % 251);
    // Rows 0 to 19 are repeated as rows 100 to 119. The query lies near row 5, so rows 5 and 105
    // share a bound and 5 must be listed first.
    std::copy_n(db.begin(), c.dim * 20, db.begin() + c.dim * 100);
    TavrinL2 index(c);
    const std::vector<float> q = query_near(db, 5, c.dim, 0.25f);
    // Sized for the largest k1 requested below, 400, although at most 300 entries get filled.
    std::vector<float> bounds(400);
    std::vector<int32_t> ids(400);
    EXPECT_EQ(index.smallest_bounds(q.data(), 10, bounds.data(), ids.data()), 0);  // not built
    index.build(db.data(), 300);

    std::vector<uint64_t> all;
    {
        float qproj[64];
        // The bound of every row from the public lb_l2 and a plain query preparation.
        float q_norm_sq = 0.0f, p2 = 0.0f, err = 0.0f;
        for (int32_t t = 0; t < c.dim; ++t) q_norm_sq += q[t] * q[t];
        q_norm_sq = std::sqrt(q_norm_sq) * std::sqrt(q_norm_sq);
        for (int32_t r = 0; r < c.stage1_dim; ++r) {
            float y = 0.0f;
            for (int32_t t = 0; t < c.dim; ++t) y += index.proj()[r * c.dim + t] * q[t];
            qproj[r] = y;
            p2 += y * y;
        }
        const float d = q_norm_sq - p2;
        const float q_resid = std::sqrt(d > 0.0f ? d : 0.0f);
        for (int32_t r = 0; r < c.stage1_dim; ++r)
            err += (0.5f * index.scales()[r]) * std::fabs(qproj[r]);
        for (int32_t i = 0; i < 300; ++i)
            all.push_back(
                tavrin_l2::detail::pair_key(index.lb_l2(i, qproj, q_resid, err, q_norm_sq), i));
        std::sort(all.begin(), all.end());
    }
    // One sorted list serves each k1, since the k1 smallest are its first k1 entries. The values
    // cover a single row, one short of all rows, all rows, and more than exist, where the count
    // returned stops at 300.
    for (int32_t k1 : {1, 10, 299, 300, 400}) {
        const int32_t got = index.smallest_bounds(q.data(), k1, bounds.data(), ids.data());
        ASSERT_EQ(got, std::min(k1, 300));
        for (int32_t p = 0; p < got; ++p) {
            EXPECT_EQ(ids[p], tavrin_l2::detail::key_index(all[p])) << "k1 " << k1 << " rank " << p;
            // Exact equality: the scan's bound must match lb_l2 for the same row, so a change to
            // the arithmetic in one of them has to be made in the other.
            EXPECT_EQ(bounds[p], tavrin_l2::detail::key_value(all[p]));
        }
    }
}
