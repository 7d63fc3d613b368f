// The early stop of the re-rank, and the range search that reads only the rows its
// bounds allow. Their margin must hold for every row it trusts: the float distance is
// never below what the row's exact lower bound, less the margin, allows. And a search
// that walks must answer bit for bit as the full re-rank (a range search as the full
// scan), on the
// data that stresses the stop: clamped codes, duplicates at the k-th distance, equal
// bounds, rows one unit apart, k1 = n, k > k1, non-finite queries; at 1, 2 and 3
// threads, single and batched.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <tavrin_l2/tavrin_l2.hpp>

#include "bounds/query_prep.hpp"
#include "common/index_view.hpp"
#include "search/walk.hpp"

using tavrin_l2::Config;
using tavrin_l2::TavrinL2;

namespace {

struct Data {
    int32_t dim, n;
    std::vector<uint8_t> rows;
    std::vector<float> queries;
};

// Clustered rows with exact duplicates and neighbours one unit apart; queries: rows
// themselves (byte-valued), rows plus noise, and points between clusters. Few wide
// clusters keep every candidate's bound below the k-th distance; many tight ones let
// the walk stop early.
Data clustered(int32_t dim, int32_t n, uint32_t seed, int32_t clusters = 6, int noise = 20) {
    std::mt19937 gen(seed);
    Data d{dim, n, std::vector<uint8_t>(size_t(n) * dim), {}};
    std::vector<uint8_t> centres(size_t(clusters) * dim);
    for (auto& c : centres) c = uint8_t(gen() % 256);
    for (int32_t i = 0; i < n; ++i) {
        uint8_t* row = d.rows.data() + size_t(i) * dim;
        const int r = int(gen() % 10);
        if (i > 0 && r == 0) {  // a duplicate of an earlier row
            std::memcpy(row, d.rows.data() + size_t(gen() % uint32_t(i)) * dim, dim);
            continue;
        }
        if (i > 0 && r == 1) {  // one unit from an earlier row
            std::memcpy(row, d.rows.data() + size_t(gen() % uint32_t(i)) * dim, dim);
            uint8_t& v = row[gen() % uint32_t(dim)];
            v = v == 255 ? 254 : uint8_t(v + 1);
            continue;
        }
        const uint8_t* c = centres.data() + size_t(gen() % uint32_t(clusters)) * dim;
        for (int32_t t = 0; t < dim; ++t)
            row[t] = uint8_t(
                std::clamp(int(c[t]) + int(gen() % uint32_t(2 * noise + 1)) - noise, 0, 255));
    }
    for (int32_t q = 0; q < 12; ++q) {
        const uint8_t* row = d.rows.data() + size_t(gen() % uint32_t(n)) * dim;
        for (int32_t t = 0; t < dim; ++t) {
            float v = float(row[t]);
            if (q % 3 == 1) v += float(int(gen() % 2001) - 1000) / 100.0f;
            if (q % 3 == 2) v = float(gen() % 256) * 0.5f + 0.25f;
            d.queries.push_back(v);
        }
    }
    return d;
}

// Clusters of 20 rows within 3 of their centre on every component, centres far apart:
// a row's nearest lie in its own cluster, and every other row's bound far above them.
std::vector<uint8_t> tight_clusters(int32_t dim, int32_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> rows(size_t(n) * dim);
    for (int32_t i = 0; i < n; i += 20) {
        std::vector<int> centre(dim);
        for (int& v : centre) v = 3 + int(gen() % 250);
        for (int32_t r = i; r < i + 20; ++r)
            for (int32_t t = 0; t < dim; ++t)
                rows[size_t(r) * dim + t] = uint8_t(centre[size_t(t)] + int(gen() % 7) - 3);
    }
    return rows;
}

// Builds the index over rows; clamped: again with one quantisation step a quarter of
// its own, so that many codes clamp and their rows are loose.
void build_maybe_clamped(TavrinL2& index, const std::vector<uint8_t>& rows, int32_t n,
                         bool clamped) {
    index.build(rows.data(), n);
    if (!clamped) return;
    std::vector<float> steps(index.scales(), index.scales() + index.config().stage1_dim);
    steps[3] /= 4.0f;
    index.build_with_steps(rows.data(), n, steps.data());
}

struct Answers {
    std::vector<std::vector<int32_t>> single;
    std::vector<int32_t> ids;
    std::vector<float> dists, range_dists;
    bool operator==(const Answers& o) const {
        return single == o.single && ids == o.ids && range_dists.size() == o.range_dists.size() &&
               std::memcmp(dists.data(), o.dists.data(), dists.size() * sizeof(float)) == 0 &&
               std::memcmp(range_dists.data(), o.range_dists.data(),
                           range_dists.size() * sizeof(float)) == 0;
    }
};

Answers answers(const TavrinL2& index, const std::vector<float>& queries, int32_t k, bool walk,
                int threads) {
    omp_set_num_threads(threads);
    tavrin_l2::SearchOptions options;
    options.walk = walk;
    const int32_t dim = index.dim();
    const int64_t nq = int64_t(queries.size()) / dim;
    Answers a;
    for (int64_t q = 0; q < nq; ++q) {
        const float* query = queries.data() + q * dim;
        a.single.push_back(index.search(query, {}, nullptr, options).indices);
        // A radius at the k-th distance (or, past the rows, an infinite one): few hits,
        // so the range search reads rows through the bounds.
        std::vector<int32_t> ids;
        std::vector<float> dists;
        const std::vector<int32_t> nearest = index.search_exact(query, nullptr, options).indices;
        a.single.push_back(nearest);
        const float radius = nearest.empty() ? INFINITY : index.l2_sq(nearest.back(), query);
        if (!std::isnan(radius)) index.search_range(query, radius, nullptr, ids, dists, options);
        a.single.push_back(ids);
        a.range_dists.insert(a.range_dists.end(), dists.begin(), dists.end());
    }
    a.ids.resize(size_t(nq * k));
    a.dists.resize(size_t(nq * k));
    index.search_batch(queries.data(), nq, k, a.ids.data(), a.dists.data(), nullptr, options);
    omp_set_num_threads(omp_get_num_procs());
    return a;
}

class Walk : public testing::Test {
protected:
    void TearDown() override { omp_set_num_threads(omp_get_num_procs()); }
};

TEST_F(Walk, MarginHoldsForEveryTrustedRow) {
    // Tiny steps clamp most codes (those rows are loose); ordinary steps clamp none.
    for (const bool tiny_steps : {false, true}) {
        const Data d = clustered(48, 3000, 11);
        Config c;
        c.dim = d.dim;
        c.stage1_dim = 16;
        TavrinL2 index(c);
        index.build(d.rows.data(), d.n);
        if (tiny_steps) {
            // A quarter of one step clamps that code in many rows, not in all.
            std::vector<float> steps(index.scales(), index.scales() + 16);
            steps[3] /= 4.0f;
            index.build_with_steps(d.rows.data(), d.n, steps.data());
        }
        const auto view = tavrin_l2::detail::view_of(index);
        int64_t trusted = 0;
        for (size_t q = 0; q * d.dim < d.queries.size(); ++q) {
            const float* query = d.queries.data() + q * d.dim;
            const auto prep = tavrin_l2::detail::prepare_query(view, query, nullptr);
            const auto margin = tavrin_l2::detail::walk_margin(view, query, prep, 0.0);
            ASSERT_TRUE(margin.usable);
            for (int32_t i = 0; i < d.n; ++i) {
                if (view.loose(i)) continue;
                ++trusted;
                const float lb =
                    index.lb_l2(i, prep.qproj, prep.q_resid_norm, prep.q_quant_err, prep.q_norm_sq);
                // A key above cut_for(d) would claim a distance above d.
                ASSERT_LE(lb, margin.cut_for(index.l2_sq(i, query)))
                    << "row " << i << " query " << q << " tiny steps " << tiny_steps;
            }
        }
        EXPECT_GT(trusted, 0);
        if (tiny_steps) {
            EXPECT_LT(trusted, int64_t(d.n) * 12);
        }
    }
}

TEST_F(Walk, SameAnswersAsTheFullRerank) {
    struct Case {
        const char* name;
        int32_t dim, n, stage1_dim, k;
        double k1_fraction;
        int32_t k1_min;
        bool tiny_steps;
        bool tight = true;
    };
    const Case cases[] = {
        {"default", 64, 20000, 32, 10, 0.05, 100, false},
        {"wide clusters: no early stop", 64, 20000, 32, 10, 0.05, 100, false, false},
        {"clamped codes", 64, 20000, 32, 10, 0.05, 100, true},
        {"k = 1", 64, 20000, 32, 1, 0.05, 100, false},
        {"k = 100", 64, 20000, 32, 100, 0.05, 100, false},
        {"large enough for the exact search through the bounds", 32, 40000, 16, 10, 0.05, 100,
         false},
        {"the same, with clamped codes", 32, 40000, 16, 10, 0.05, 100, true},
        {"k > k1", 32, 3000, 16, 50, 0.0, 20, false},
        {"k1 = n", 32, 3000, 16, 10, 1.0, 100, false},
        {"k = n", 32, 300, 16, 300, 0.5, 100, false},
        {"stage1_dim = dim: no residual", 16, 3000, 16, 10, 0.05, 100, false},
        // Bounds so loose that nearer rows than the candidates' nearest lie just past
        // them, and k1 large enough for the batch to sample a start cut.
        {"loose bounds, k1 = 5000", 32, 100000, 4, 10, 0.05, 100, false, false},
    };
    for (const Case& cs : cases) {
        const Data d =
            cs.tight ? clustered(cs.dim, cs.n, 7, cs.n / 20, 3) : clustered(cs.dim, cs.n, 7);
        Config c;
        c.dim = cs.dim;
        c.stage1_dim = cs.stage1_dim;
        c.k = cs.k;
        c.k1_fraction = cs.k1_fraction;
        c.k1_min = cs.k1_min;
        TavrinL2 index(c);
        if (cs.tiny_steps) {
            std::vector<float> steps(size_t(cs.stage1_dim), 2.0f);
            for (int32_t j = 0; j < cs.stage1_dim; j += 3) steps[size_t(j)] = 0.01f;
            index.build_with_steps(d.rows.data(), d.n, steps.data());
        } else {
            index.build(d.rows.data(), d.n);
        }
        std::vector<float> queries = d.queries;
        // Non-finite and huge queries: the margin is unusable and the full re-rank runs.
        for (const float bad : {std::numeric_limits<float>::quiet_NaN(), INFINITY, 3e37f}) {
            std::vector<float> q(d.queries.begin(), d.queries.begin() + cs.dim);
            q[1] = bad;
            queries.insert(queries.end(), q.begin(), q.end());
        }
        const Answers full = answers(index, queries, cs.k, false, 1);
        for (const int threads : {1, 2, 3})
            EXPECT_TRUE(answers(index, queries, cs.k, true, threads) == full)
                << cs.name << ", " << threads << " threads";
    }
}

TEST_F(Walk, NearestRowAtTheCandidatesEdge) {
    // Loose bounds put a query's nearest row thousands of places down the bound order;
    // a k1 that ends just at it, or just before it, makes the answer hang on the
    // candidates' edge, which the searches that skip the settle must find as the
    // settle does.
    const Data d = clustered(32, 100000, 3);
    Config c;
    c.dim = d.dim;
    c.stage1_dim = 4;
    c.k = 10;
    c.k1_fraction = 0.0;
    TavrinL2 probe(c);
    probe.build(d.rows.data(), d.n);
    std::vector<float> bounds(size_t(d.n));
    std::vector<int32_t> order(size_t(d.n));
    const int64_t nq = int64_t(d.queries.size()) / d.dim;
    int tried = 0;
    for (int64_t q = 0; q < nq; ++q) {
        const float* query = d.queries.data() + q * d.dim;
        const int32_t nearest = probe.search_exact(query).indices.front();
        probe.smallest_bounds(query, d.n, bounds.data(), order.data(), nullptr);
        const int32_t rank =
            int32_t(std::find(order.begin(), order.end(), nearest) - order.begin());
        if (rank < 4096 || rank >= d.n / 2) continue;
        ++tried;
        for (const int32_t k1 : {rank + 1, rank}) {
            c.k1_min = k1;
            TavrinL2 index(c);
            index.build(d.rows.data(), d.n);
            // The batch repeats the query so that it shares a pass.
            std::vector<float> batch;
            for (int r = 0; r < 8; ++r) batch.insert(batch.end(), query, query + d.dim);
            const Answers full = answers(index, batch, c.k, false, 1);
            EXPECT_EQ(full.ids.front() == nearest, k1 > rank);
            for (const int threads : {1, 2, 3})
                EXPECT_TRUE(answers(index, batch, c.k, true, threads) == full)
                    << "query " << q << ", k1 " << k1 << ", " << threads << " threads";
        }
    }
    EXPECT_GT(tried, 0);
}

TEST_F(Walk, StopsEarlyWhenTheNeighboursAreClose) {
    // Tight clusters of 20 rows, far apart: a row's 10 nearest lie in its own cluster
    // and the other 980 candidates' bounds lie far above them.
    const int32_t dim = 64, n = 20000;
    const std::vector<uint8_t> rows = tight_clusters(dim, n, 5);
    Config c;
    c.dim = dim;
    c.stage1_dim = 32;
    TavrinL2 index(c);
    index.build(rows.data(), n);
    std::vector<float> query(rows.begin() + 777 * dim, rows.begin() + 778 * dim);
    tavrin_l2::SearchStats stats;
    tavrin_l2::SearchOptions options;
    options.stats = &stats;
    const auto r = index.search(query.data(), {}, nullptr, options);
    EXPECT_EQ(r.k3, r.k1);  // the counter describes the defined computation
    EXPECT_LT(stats.walked, r.k1);
    // The range search at the 10th distance reads the rows of a few clusters only.
    std::vector<int32_t> ids;
    std::vector<float> dists;
    index.search_range(query.data(), index.l2_sq(r.indices.back(), query.data()), nullptr, ids,
                       dists, options);
    EXPECT_GE(ids.size(), r.indices.size());
    EXPECT_LT(stats.walked, n / 16);
}

TEST_F(Walk, ExactSearchReadsFewRowsWhenTheNeighboursAreClose) {
    const int32_t dim = 32, n = 60000;
    const std::vector<uint8_t> rows = tight_clusters(dim, n, 6);
    Config c;
    c.dim = dim;
    c.stage1_dim = 16;
    TavrinL2 index(c);
    index.build(rows.data(), n);
    for (const int32_t q : {5, 31337}) {
        std::vector<float> query(rows.begin() + q * dim, rows.begin() + (q + 1) * dim);
        query[0] += 0.5f;
        tavrin_l2::SearchStats stats;
        tavrin_l2::SearchOptions options;
        options.stats = &stats;
        const std::vector<int32_t> through_bounds =
            index.search_exact(query.data(), nullptr, options).indices;
        EXPECT_GT(stats.walked, 0);
        EXPECT_LT(stats.walked, n / 16);
        options.walk = false;
        EXPECT_EQ(index.search_exact(query.data(), nullptr, options).indices, through_bounds);
    }
}

TEST_F(Walk, BatchesFindCloseNeighboursThroughTheBounds) {
    // Tight clusters put the nearest rows of a query at a row far closer than most
    // rows, so one shared pass over the codes answers it; a query between clusters
    // misses and takes the scan (exact) or the k1 candidates (bounded). Forty queries:
    // a first group of sixteen tries alone, then the rest follow, or, when over a
    // quarter of it missed, none. Clamped codes make loose rows, which every walk
    // re-ranks.
    const int32_t dim = 32, n = 60000, nq = 40;
    const std::vector<uint8_t> rows = tight_clusters(dim, n, 8);
    std::mt19937 gen(4);
    const auto queries_with = [&](int32_t far_in_first, int32_t far_after) {
        std::vector<float> queries;
        for (int32_t q = 0; q < nq; ++q) {
            const bool far = q < 16 ? q < far_in_first : q - 16 < far_after;
            const uint8_t* row = rows.data() + size_t(gen() % uint32_t(n)) * dim;
            for (int32_t t = 0; t < dim; ++t) {
                float v = far ? float(gen() % 256) : float(row[t]);
                if (!far && q % 2 == 1 && t == 0) v += 0.5f;  // a float query
                queries.push_back(v);
            }
        }
        return queries;
    };
    struct Case {
        const char* name;
        int32_t far_in_first, far_after;
        bool tiny_steps;
    };
    const Case cases[] = {
        {"every query near", 0, 0, false},
        {"every query near, clamped codes", 0, 0, true},
        {"some far in each group", 3, 9, false},
        {"the first group mostly far", 12, 3, false},
    };
    for (const Case& cs : cases) {
        const std::vector<float> queries = queries_with(cs.far_in_first, cs.far_after);
        for (const int32_t k : {1, 10, 100}) {
            Config c;
            c.dim = dim;
            c.stage1_dim = 16;
            TavrinL2 index(c);
            build_maybe_clamped(index, rows, n, cs.tiny_steps);
            const auto batches = [&](bool walk, int threads) {
                omp_set_num_threads(threads);
                tavrin_l2::SearchStats stats;
                tavrin_l2::SearchOptions options;
                options.walk = walk;
                options.stats = &stats;
                std::vector<int32_t> ids(size_t(2 * nq * k));
                std::vector<float> dists(ids.size());
                index.search_exact_batch(queries.data(), nq, k, ids.data(), dists.data(), nullptr,
                                         options);
                const auto walked = stats.walked;
                index.search_batch(queries.data(), nq, k, ids.data() + nq * k,
                                   dists.data() + nq * k, nullptr, options);
                return std::make_tuple(ids, dists, walked);
            };
            const auto [ids, dists, unused] = batches(false, 1);
            for (const int threads : {1, 2, 3}) {
                const auto [walk_ids, walk_dists, walked] = batches(true, threads);
                EXPECT_EQ(walk_ids, ids) << cs.name << ", k " << k << ", " << threads << " threads";
                EXPECT_EQ(
                    std::memcmp(walk_dists.data(), dists.data(), dists.size() * sizeof(float)), 0)
                    << cs.name << ", k " << k << ", " << threads << " threads";
                if (cs.far_in_first == 0 && cs.far_after == 0 && !cs.tiny_steps && k <= 10) {
                    // Every query answered by a walk over its nearest bounds (the 100
                    // nearest span too many clusters to be far closer than most rows).
                    EXPECT_GE(walked, int64_t(nq) * k) << cs.name << ", k " << k;
                    EXPECT_LT(walked, int64_t(nq) * n / 16) << cs.name << ", k " << k;
                }
            }
        }
    }
}

TEST_F(Walk, RangeBatchesReadFewRowsThroughTheBounds) {
    // Radii at a query's 10th distance reach a few clusters, so the batch reads only
    // the rows its bounds allow; an infinite radius, one that reaches every row, and a
    // negative one take the scan. Clamped codes make loose rows, which are always read.
    const int32_t dim = 32, n = 60000, nq = 40;
    const std::vector<uint8_t> rows = tight_clusters(dim, n, 9);
    std::mt19937 gen(5);
    std::vector<float> queries;
    for (int32_t q = 0; q < nq; ++q) {
        const uint8_t* row = rows.data() + size_t(gen() % uint32_t(n)) * dim;
        for (int32_t t = 0; t < dim; ++t)
            queries.push_back(q % 4 == 3 ? float(gen() % 256)
                                         : float(row[t]) + (q % 2 ? 0.5f : 0.0f));
    }
    for (const bool tiny_steps : {false, true}) {
        Config c;
        c.dim = dim;
        c.stage1_dim = 16;
        TavrinL2 index(c);
        build_maybe_clamped(index, rows, n, tiny_steps);
        std::vector<float> radii;
        for (int32_t q = 0; q < nq; ++q) {
            const float* query = queries.data() + size_t(q) * dim;
            radii.push_back(index.l2_sq(index.search_exact(query).indices.back(), query));
        }
        radii[5] = INFINITY;
        radii[6] = 1e30f;
        radii[7] = -1.0f;
        const auto range = [&](bool walk, int threads) {
            omp_set_num_threads(threads);
            tavrin_l2::SearchOptions options;
            options.walk = walk;
            return index.search_range_batch(queries.data(), nq, radii.data(), nullptr, -1, options);
        };
        const tavrin_l2::RangeResults scan = range(false, 1);
        EXPECT_GE(scan.ids.size(), size_t(2 * n));
        for (const int threads : {1, 2, 3}) {
            const tavrin_l2::RangeResults r = range(true, threads);
            EXPECT_EQ(r.lims, scan.lims) << "tiny steps " << tiny_steps << ", " << threads;
            EXPECT_EQ(r.ids, scan.ids) << "tiny steps " << tiny_steps << ", " << threads;
            EXPECT_EQ(
                std::memcmp(r.dists.data(), scan.dists.data(), r.dists.size() * sizeof(float)), 0);
        }
    }
}

}  // namespace

TEST_F(Walk, SearchesOfAllowedRowsWalkOnlyTheirBounds) {
    // Two sets large enough for their searches to walk the bounds: a dense one (every
    // other row, every seventh, and every row of some runs of 1,024), whose pass reads
    // the index in order and keeps the set's rows, and a sparse one (every fifth row),
    // whose pass gathers the set's codes; the exact and range searches walk only the
    // dense one's. Clamped codes make loose rows, which a walk always re-ranks: only
    // the allowed ones may be, so a query sitting on a loose row the mask leaves out
    // must not find it. A query between clusters misses and takes the candidates or
    // the scan; it goes last, since it spares the bounds of the searches after it.
    const int32_t dim = 32, n = 170000;
    const std::vector<uint8_t> rows = tight_clusters(dim, n, 9);
    std::vector<uint8_t> dense(static_cast<size_t>(n)), sparse(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        dense[size_t(i)] = i % 2 == 0 || i % 7 == 0 || (i / 1024) % 3 == 1;
        sparse[size_t(i)] = i % 5 == 0;
    }
    std::mt19937 gen(10);
    std::vector<float> far(static_cast<size_t>(dim));
    for (float& v : far) v = float(gen() % 256);
    for (const bool tiny_steps : {false, true}) {
        Config c;
        c.dim = dim;
        c.stage1_dim = 16;
        c.k = 3;  // the sparse set keeps four rows of each cluster of twenty
        TavrinL2 index(c);
        build_maybe_clamped(index, rows, n, tiny_steps);
        const auto loose = [&](int32_t row) {
            return (index.loose_rows()[row >> 6] >> (row & 63)) & 1u;
        };
        // The answers of the bounded, the exact and the range search (at the exact
        // search's last distance), and how many of each walked the bounds of the
        // allowed rows: a bounded search that shortlisted fewer rows than its k1
        // candidates, an exact or range search that read any row through them.
        const auto searches = [&](const std::vector<std::vector<float>>& queries,
                                  const std::vector<uint8_t>& allowed, bool walk, int threads) {
            omp_set_num_threads(threads);
            tavrin_l2::SearchStats stats;
            tavrin_l2::SearchOptions options;
            options.walk = walk;
            options.stats = &stats;
            std::vector<std::vector<int32_t>> found;
            size_t bounded_walks = 0, exact_walks = 0, range_walks = 0;
            for (const auto& q : queries) {
                const auto r = index.search(q.data(), {}, allowed.data(), options);
                found.push_back(r.indices);
                bounded_walks += stats.shortlisted < r.k1;
                found.push_back(index.search_exact(q.data(), allowed.data(), options).indices);
                exact_walks += stats.walked > 0;
                std::vector<int32_t> ids;
                std::vector<float> dists;
                index.search_range(q.data(), index.l2_sq(found.back().back(), q.data()),
                                   allowed.data(), ids, dists, options);
                found.push_back(ids);
                range_walks += stats.walked > 0;
            }
            return std::make_tuple(found, bounded_walks, exact_walks, range_walks);
        };
        // The batches' answers (ids and distance bits; exact, bounded and range), and
        // the rows the first two's walks re-ranked.
        const auto batches = [&](const std::vector<std::vector<float>>& queries,
                                 const std::vector<uint8_t>& allowed, bool walk, int threads) {
            omp_set_num_threads(threads);
            tavrin_l2::SearchStats stats;
            tavrin_l2::SearchOptions options;
            options.walk = walk;
            options.stats = &stats;
            const int64_t nq = int64_t(queries.size()), k = 3;
            std::vector<float> flat;
            for (const auto& q : queries) flat.insert(flat.end(), q.begin(), q.end());
            std::vector<int32_t> ids(size_t(2 * nq * k));
            std::vector<float> dists(ids.size());
            index.search_exact_batch(flat.data(), nq, k, ids.data(), dists.data(), allowed.data(),
                                     options);
            int64_t walked = stats.walked;
            index.search_batch(flat.data(), nq, k, ids.data() + nq * k, dists.data() + nq * k,
                               allowed.data(), options);
            walked += stats.walked;
            // Ranges at each query's last exact distance: few rows in reach.
            std::vector<float> radii;
            for (int64_t q = 0; q < nq; ++q) radii.push_back(dists[size_t(q * k + k - 1)]);
            const tavrin_l2::RangeResults within = index.search_range_batch(
                flat.data(), nq, radii.data(), allowed.data(), -1, options);
            ids.insert(ids.end(), within.ids.begin(), within.ids.end());
            dists.insert(dists.end(), within.dists.begin(), within.dists.end());
            std::vector<uint32_t> bits(dists.size());
            std::memcpy(bits.data(), dists.data(), dists.size() * sizeof(float));
            return std::make_tuple(ids, bits, walked);
        };
        for (const bool in_order : {true, false}) {
            const std::vector<uint8_t>& allowed = in_order ? dense : sparse;
            SCOPED_TRACE(std::string(in_order ? "dense" : "sparse") +
                         (tiny_steps ? ", clamped" : ""));
            // Rows the mask leaves out, and (loose) rows it allows: the dense set's in a
            // run it holds whole.
            std::vector<int32_t> picks;
            for (int32_t i = 1; i < n && picks.size() < 4; ++i)
                if (!allowed[size_t(i)] && (!tiny_steps || loose(i))) picks.push_back(i);
            for (int32_t i = in_order ? 1024 : 0; i < n && picks.size() < 6; ++i)
                if (allowed[size_t(i)] && (!tiny_steps || loose(i))) picks.push_back(i);
            ASSERT_EQ(picks.size(), 6u);
            std::vector<std::vector<float>> near;
            for (const int32_t row : picks) {
                near.emplace_back(rows.begin() + size_t(row) * dim,
                                  rows.begin() + size_t(row + 1) * dim);
                near.emplace_back(near.back());
                near.back()[0] += 0.5f;  // a float query
            }
            const auto plain = std::get<0>(searches(near, allowed, false, 1));
            const auto [plain_ids, plain_bits, none] = batches(near, allowed, false, 1);
            for (const auto& ids : plain)
                for (const int32_t id : ids) ASSERT_TRUE(allowed[size_t(id)]) << id;
            for (const int threads : {1, 2, 3}) {
                const auto [walked, bounded_walks, exact_walks, range_walks] =
                    searches(near, allowed, true, threads);
                EXPECT_EQ(walked, plain) << threads << " threads";
                EXPECT_EQ(bounded_walks, near.size()) << threads << " threads";
                EXPECT_EQ(exact_walks, in_order ? near.size() : 0u) << threads << " threads";
                // So many loose rows leave too many to read through the bounds.
                EXPECT_EQ(range_walks, in_order && !tiny_steps ? near.size() : 0u)
                    << threads << " threads";
                const auto [ids, bits, batch_walked] = batches(near, allowed, true, threads);
                EXPECT_EQ(ids, plain_ids) << threads << " threads";
                EXPECT_EQ(bits, plain_bits) << threads << " threads";
                EXPECT_GT(batch_walked, 0) << threads << " threads";
            }
        }
        for (const auto* allowed : {&dense, &sparse})
            EXPECT_EQ(std::get<0>(searches({far}, *allowed, true, 2)),
                      std::get<0>(searches({far}, *allowed, false, 1)));
    }
}
