/*
 * Checks that an index built over a slice of rows with given steps matches the whole index bit for
 * bit, and that the shard functions keep the promises a caller builds on. smallest_bounds_batch
 * supplies candidate rows with their bounds, rerank turns a prefix of them into nearest rows,
 * rerank_all gives the bounds together with records that serve shorter prefixes, and answers
 * returns final rows plus counts about the remaining ones. Each is compared with the reference
 * model or with the simpler calls. Returned distances must match exactly, without a tolerance.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <tavrin_l2/shard.hpp>

#include "common/pair_order.hpp"
#include "reference_model.hpp"

using tavrin_l2::Config;
using tavrin_l2::TavrinL2;

namespace {

// Compares stored bytes, not values: a NaN matches an identical NaN, which == would reject, while
// 0.0f and -0.0f differ.
bool same_bits(const float* a, const float* b, int64_t count) {
    // An empty vector's data() may be null, which memcmp must not be given.
    return count == 0 || std::memcmp(a, b, size_t(count) * sizeof(float)) == 0;
}

// Query q starts from row q * 7919 % n, so with n = 400 query 1 lands on row 319. Odd queries are
// exactly that row; even ones are shifted by 0 to 1.2 depending on the dimension, which moves them
// off the integer values of the rows.
std::vector<float> queries_near(const std::vector<uint8_t>& db, int32_t n, int32_t dim,
                                int64_t nq) {
    std::vector<float> qs(size_t(nq) * dim);
    for (int64_t q = 0; q < nq; ++q)
        for (int32_t t = 0; t < dim; ++t)
            qs[q * dim + t] = float(db[size_t((q * 7919) % n) * dim + t]) +
                              ((q % 2) ? 0.0f : 0.3f * float(t % 5));
    return qs;
}

}  // namespace

TEST(BuildWithSteps, RowsOfALargerDatabaseGetItsCodesAndNorms) {
    // More rows than the sample, so rows past it can clamp, and slices on both sides
    // of the sample's end.
    Config c;
    c.dim = 8;
    c.stage1_dim = 6;
    const int32_t n = 130000;
    const auto db = reference::clustered_db(n, c.dim, 5);
    TavrinL2 whole(c);
    whole.build(db.data(), n);
    const int32_t R = c.stage1_dim;
    struct Slice {
        int32_t start, count;
    };
    // The slices are the first row, rows 99990 to 100009, rows 1000 to 128999, and the last row. A
    // single row says too little to derive the steps from, so those slices match only if the given
    // steps are used.
    for (const Slice s : {Slice{0, 1}, Slice{99990, 20}, Slice{1000, 128000}, Slice{129999, 1}}) {
        SCOPED_TRACE(testing::Message() << "rows " << s.start << "+" << s.count);
        TavrinL2 part(c);
        part.build_with_steps(db.data() + size_t(s.start) * c.dim, s.count, whole.scales());
        ASSERT_TRUE(part.built());
        EXPECT_TRUE(same_bits(part.scales(), whole.scales(), R));
        EXPECT_TRUE(same_bits(part.proj(), whole.proj(), int64_t(R) * c.dim));
        // Row 0 of the slice is row s.start of the database, so per-row arrays of the whole index
        // are read from there. Codes take R bytes a row, which makes their offset s.start * R.
        EXPECT_TRUE(same_bits(part.norms(), whole.norms() + s.start, s.count));
        EXPECT_TRUE(same_bits(part.resid_norms(), whole.resid_norms() + s.start, s.count));
        EXPECT_EQ(
            std::memcmp(part.codes(), whole.codes() + size_t(s.start) * R, size_t(s.count) * R), 0);
    }
}

TEST(BuildWithSteps, RefusesStepsABuildCannotProduce) {
    Config c;
    c.dim = 8;
    c.stage1_dim = 3;
    const auto db = reference::clustered_db(50, c.dim, 2);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A step must be finite and above zero. Each list has one bad step among good ones: zero, NaN,
    // infinity, then a negative.
    for (const std::vector<float>& steps :
         {std::vector<float>{1.0f, 0.0f, 1.0f}, std::vector<float>{1.0f, 1.0f, nan},
          std::vector<float>{inf, 1.0f, 1.0f}, std::vector<float>{1.0f, -2.0f, 1.0f}}) {
        TavrinL2 index(c);
        EXPECT_THROW(index.build_with_steps(db.data(), 50, steps.data()), std::invalid_argument);
        EXPECT_FALSE(index.built());
    }
    TavrinL2 index(c);
    // Tiny steps are still finite and positive, so they have to be accepted.
    const float tiny[] = {1e-10f, 1e-10f, 1e-10f};
    index.build_with_steps(db.data(), 50, tiny);
    EXPECT_TRUE(index.built());
}

TEST(Shard, RerankIsTheNearestOfTheGivenPrefixInPairOrder) {
    Config c;
    c.dim = 12;
    c.stage1_dim = 8;
    const int32_t n = 400;
    auto db = reference::clustered_db(n, c.dim, 8);
    std::copy_n(&db[size_t(3) * c.dim], c.dim, &db[size_t(250) * c.dim]);  // a tie at any query
    TavrinL2 index(c);
    index.build(db.data(), n);
    const int64_t nq = 5, width = 30;
    const int32_t k = 7;
    const auto qs = queries_near(db, n, c.dim, nq);
    // The counts cover a full list, an empty one, fewer than k = 7, a single candidate and one
    // short of the width. Query 2, with 5 candidates, must give five rows and then two slots of -1
    // and infinity.
    std::vector<int32_t> cand(size_t(nq * width)), counts = { 30, 0, 5, 1, 29 };
    for (int64_t i = 0; i < nq * width; ++i) cand[size_t(i)] = int32_t((i * 131) % n);
    // Rows 250 and 3 hold the same bytes and so tie. The larger number goes in first, so merely
    // keeping the input order would fail: pair order wants 3 before 250.
    cand[size_t(2 * width)] = 250;
    cand[size_t(2 * width + 1)] = 3;
    std::vector<int32_t> ids(size_t(nq * k));
    std::vector<float> dists(size_t(nq * k));
    for (int threads : {1, 3}) {
        omp_set_num_threads(threads);
        tavrin_l2::shard::rerank(index, qs.data(), nq, cand.data(), width, counts.data(), k,
                                 ids.data(), dists.data());
        for (int64_t q = 0; q < nq; ++q) {
            std::vector<reference::Pair> pairs;
            for (int32_t p = 0; p < counts[q]; ++p) {
                const int32_t row = cand[size_t(q * width + p)];
                pairs.push_back(
                    {reference::l2(&db[size_t(row) * c.dim], &qs[q * c.dim], c.dim), row});
            }
            const auto want = reference::best(pairs, k);
            for (int32_t p = 0; p < k; ++p) {
                const size_t at = size_t(q * k + p);
                if (p < int32_t(want.size())) {
                    EXPECT_EQ(ids[at], want[p]) << "query " << q << " rank " << p;
                    EXPECT_EQ(dists[at], index.l2_sq(want[p], &qs[q * c.dim]));
                } else {
                    EXPECT_EQ(ids[at], -1);
                    EXPECT_EQ(dists[at], std::numeric_limits<float>::infinity());
                }
            }
        }
    }
    // Position 7 is within query 0's count of 30, so this row is part of the prefix to re-rank.
    cand[7] = n;  // one row past the shard
    EXPECT_THROW(tavrin_l2::shard::rerank(index, qs.data(), nq, cand.data(), width, counts.data(),
                                          k, ids.data(), dists.data()),
                 std::out_of_range);
    counts[0] = int32_t(width) + 1;
    EXPECT_THROW(tavrin_l2::shard::rerank(index, qs.data(), nq, cand.data(), width, counts.data(),
                                          k, ids.data(), dists.data()),
                 std::out_of_range);
}

TEST(Shard, RecordsHoldTheNearestOfEveryPrefix) {
    Config c;
    c.dim = 16;
    c.stage1_dim = 8;
    const int32_t n = 3000;
    const auto db = reference::clustered_db(n, c.dim, 4);
    TavrinL2 index(c);
    index.build(db.data(), n);
    const int64_t nq = 6;
    const int32_t k1 = 500, k = 5;
    const auto qs = queries_near(db, n, c.dim, nq);
    std::vector<float> bounds(size_t(nq * k1)), bounds_alone(size_t(nq * k1));
    std::vector<int32_t> ids_alone(size_t(nq * k1));
    const auto rec = tavrin_l2::shard::rerank_all(index, qs.data(), nq, k1, k, bounds.data());
    tavrin_l2::shard::smallest_bounds_batch(index, qs.data(), nq, k1, bounds_alone.data(),
                                            ids_alone.data());
    EXPECT_TRUE(same_bits(bounds.data(), bounds_alone.data(), nq * k1));
    // Query q owns records offsets[q] up to offsets[q + 1], hence one more offset than queries.
    // The loop reads through these, so a wrong size must stop the test.
    ASSERT_EQ(rec.offsets.size(), size_t(nq + 1));
    for (int64_t q = 0; q < nq; ++q) {
        const float* query = &qs[q * c.dim];
        // For prefixes of several lengths, the k nearest of the prefix are exactly the
        // k nearest of the records that lie inside it.
        for (int32_t prefix : {1, 4, 5, 6, 77, 499, 500}) {
            // Prefixes 4, 5 and 6 sit around k = 5. Below k nothing can be dropped: for prefix 4
            // the best of all are all four rows, so each must have been recorded.
            std::vector<reference::Pair> all, recorded;
            for (int32_t p = 0; p < prefix; ++p) {
                const int32_t row = ids_alone[size_t(q * k1 + p)];
                all.push_back({index.l2_sq(row, query), row});
            }
            for (int64_t r = rec.offsets[q]; r < rec.offsets[q + 1]; ++r) {
                // Relies on a query's records being in ascending position; in another order the
                // break could lose records that lie inside the prefix.
                if (rec.positions[r] >= prefix) break;
                ASSERT_EQ(rec.ids[r], ids_alone[size_t(q * k1 + rec.positions[r])]);
                ASSERT_EQ(rec.dists[r], index.l2_sq(rec.ids[r], query));
                recorded.push_back({rec.dists[r], rec.ids[r]});
            }
            EXPECT_EQ(reference::best(recorded, k), reference::best(all, k))
                << "query " << q << " prefix " << prefix;
        }
        // A few, not all: the point of the records is to move little.
        EXPECT_LT(rec.offsets[q + 1] - rec.offsets[q], k1 / 4);
    }
}

// A shard's answer is the m nearest of a set of its rows that holds its k1 candidates
// (with the whole database's k1), and each of its count points must hold for every row: the rows
// whose exact bound is at most the point's bound are no more than its count. Checked against every
// row's bound, with duplicates at the nearest distances, a mask, k1 from 1 to past the rows,
// batches small (one query at a time) and large (the shared pass), at 1, 2 and 3 threads.
TEST(Shard, AnswersAreTheBoundedSearchAndTheirPointsCountEveryRow) {
    Config c;
    c.dim = 16;
    c.stage1_dim = 8;
    const int32_t n = 40000;
    auto db = reference::clustered_db(n, c.dim, 11);
    // Row 5 is copied to rows 0, 97, 194 and so on, which makes 414 equal rows. They tie at every
    // query, far more of them than k = 5, so among them only the row number decides.
    for (int32_t r = 0; r < n; r += 97)
        std::copy_n(&db[size_t(5) * c.dim], c.dim, &db[size_t(r) * c.dim]);
    TavrinL2 index(c);
    index.build(db.data(), n);
    const int64_t nq = 20;
    auto qs = queries_near(db, n, c.dim, nq);
    std::copy_n(&db[size_t(5) * c.dim], c.dim, qs.begin());  // on the duplicated row
    std::vector<uint8_t> mask(static_cast<size_t>(n));
    // Leaves out rows 1, 4, 7 and so on, keeping 26667 of 40000. Some copies of row 5 go, such as
    // row 97, while row 5 itself stays.
    for (int32_t r = 0; r < n; ++r) mask[size_t(r)] = uint8_t(r % 3 != 1);
    const int32_t k = 5;
    for (const uint8_t* allowed :
         {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(mask.data())}) {
        const int32_t rows = allowed ? int32_t(std::count(mask.begin(), mask.end(), 1)) : n;
        // Every allowed row's exact bound, by row.
        std::vector<float> all_bounds(static_cast<size_t>(nq * rows)),
            bound_of(static_cast<size_t>(nq * n), NAN);
        std::vector<int32_t> all_ids(static_cast<size_t>(nq * rows));
        tavrin_l2::shard::smallest_bounds_batch(index, qs.data(), nq, rows, all_bounds.data(),
                                                all_ids.data(), allowed);
        // Scatters the bounds by row: i / rows is the query, all_ids gives the row. Rows the mask
        // leaves out keep NAN, which equals nothing, so an answer naming one fails the bounds
        // check below.
        for (int64_t i = 0; i < nq * rows; ++i)
            bound_of[size_t((i / rows) * n + all_ids[size_t(i)])] = all_bounds[size_t(i)];
        for (const int32_t k1 : {1, 7, 300, 5000, rows - 1, rows, rows + 5}) {
            for (const int64_t batch : {int64_t(3), nq}) {
                SCOPED_TRACE(testing::Message()
                             << "k1 " << k1 << " batch " << batch << (allowed ? " masked" : ""));
                const int32_t m = std::min(k, k1);
                // The bounded search with this k1: the k1 smallest pairs, re-ranked.
                const int64_t width = std::min(k1, rows);
                std::vector<float> lb(static_cast<size_t>(batch * width));
                std::vector<int32_t> cand(static_cast<size_t>(batch * width));
                std::vector<int32_t> counts(static_cast<size_t>(batch), int32_t(width));
                // k1 = rows + 5 is passed unchanged although the buffers have only rows entries a
                // query, so results must be laid out with that width, not with k1.
                tavrin_l2::shard::smallest_bounds_batch(index, qs.data(), batch, k1, lb.data(),
                                                        cand.data(), allowed);
                std::vector<int32_t> want_ids(static_cast<size_t>(batch * m));
                std::vector<float> want_dists(static_cast<size_t>(batch * m));
                tavrin_l2::shard::rerank(index, qs.data(), batch, cand.data(), width, counts.data(),
                                         m, want_ids.data(), want_dists.data());
                // Holds the one-thread results, so 1 has to stay first in the list of team sizes.
                tavrin_l2::shard::Answers first;
                for (int threads : {1, 2, 3}) {
                    omp_set_num_threads(threads);
                    const auto a =
                        tavrin_l2::shard::answers(index, qs.data(), batch, k1, k, allowed);
                    ASSERT_EQ(a.width, m);
                    for (int64_t q = 0; q < batch; ++q) {
                        // The m nearest of some set holding the k1 candidates: nothing
                        // among the candidates beats them, and they are in pair order.
                        const float* query = qs.data() + q * c.dim;
                        // The pool starts as the candidates and gains any answer from outside
                        // them. If its m best are the answer itself, in order, no candidate was
                        // passed over, however large the set searched.
                        std::vector<reference::Pair> pairs;
                        for (int64_t p = 0; p < width; ++p) {
                            const int32_t row = cand[size_t(q * width + p)];
                            pairs.push_back({index.l2_sq(row, query), row});
                        }
                        for (int32_t p = 0; p < m; ++p) {
                            const int32_t row = a.ids[size_t(q * m + p)];
                            // Skipping -1 keeps it out of l2_sq but does not excuse it: width is
                            // at least m, so the pool has m real rows and the comparison below
                            // fails.
                            if (row < 0) continue;
                            EXPECT_EQ(a.dists[size_t(q * m + p)], index.l2_sq(row, query));
                            if (std::none_of(
                                    pairs.begin(), pairs.end(),
                                    [&](const reference::Pair& x) { return x.second == row; }))
                                pairs.push_back({index.l2_sq(row, query), row});
                        }
                        std::vector<int32_t> best = reference::best(pairs, m);
                        best.resize(size_t(m), -1);
                        EXPECT_EQ(std::vector<int32_t>(a.ids.begin() + q * m,
                                                       a.ids.begin() + (q + 1) * m),
                                  best)
                            << "query " << q;
                        // Where the search was the candidates' own, it is their m nearest.
                        if (batch < 8) {
                            EXPECT_TRUE(
                                std::equal(best.begin(), best.end(), want_ids.begin() + q * m));
                        }
                    }
                    for (int64_t q = 0; q < batch; ++q) {
                        for (int32_t p = 0; p < m; ++p) {
                            const int32_t row = a.ids[size_t(q * m + p)];
                            if (row >= 0) {
                                EXPECT_EQ(a.bounds[size_t(q * m + p)],
                                          bound_of[size_t(q * n + row)]);
                            }
                        }
                        int points = 0;
                        for (int32_t p = 0; p < a.points; ++p) {
                            const float u = a.point_bounds[size_t(q * a.points + p)];
                            // NaN marks a slot without a point. Counting the others makes sure
                            // that at least one point was tested for each query.
                            if (std::isnan(u)) continue;
                            ++points;
                            const float* b = all_bounds.data() + q * rows;
                            // Rows tied at the bound are included: a point with count 300 permits
                            // at most 300 allowed rows at or under it.
                            const int64_t under =
                                std::count_if(b, b + rows, [&](float v) { return v <= u; });
                            EXPECT_LE(under, a.point_counts[size_t(q * a.points + p)])
                                << "query " << q << " point " << p;
                        }
                        EXPECT_GT(points, 0) << "query " << q;
                        // Lower points: at least their count of rows lie below them.
                        const float* b = all_bounds.data() + q * rows;
                        for (int32_t p = 0; p < a.lower_points; ++p) {
                            const float u = a.lower_bounds[size_t(q * a.lower_points + p)];
                            if (std::isnan(u)) continue;
                            // Strictly below this time, so ties do not help: a count of 300 needs
                            // 300 rows under the bound.
                            const int64_t below =
                                std::count_if(b, b + rows, [&](float v) { return v < u; });
                            EXPECT_GE(below, a.lower_counts[size_t(q * a.lower_points + p)])
                                << "query " << q << " lower point " << p;
                        }
                        // The floor: every row with a bound below it is in the set the
                        // answer comes from, so none of them beats the answer unless in it.
                        const float floor = a.floors[size_t(q)];
                        const float* query = qs.data() + q * c.dim;
                        const int32_t* got = a.ids.data() + q * m;
                        // The answer is in pair order, as checked above, so its last row is the
                        // weakest and a row that loses to it loses to all of them.
                        const int32_t last = got[m - 1];
                        for (int64_t i = 0; i < rows; ++i) {
                            const int32_t row = all_ids[size_t(q * rows + i)];
                            // The negated < makes a NaN floor skip every row, where a plain >=
                            // would let them through.
                            if (!(all_bounds[size_t(q * rows + i)] < floor) ||
                                std::find(got, got + m, row) != got + m)
                                continue;
                            // A last of -1 would mean a free slot while this row was left out;
                            // stopping also keeps -1 out of l2_sq.
                            ASSERT_GE(last, 0) << "query " << q << " row " << row;
                            // Pairs compare by distance and then row, so at equal distance a
                            // left-out row must have the larger number.
                            EXPECT_GT(reference::Pair(index.l2_sq(row, query), row),
                                      reference::Pair(index.l2_sq(last, query), last))
                                << "query " << q << " row " << row;
                        }
                    }
                    if (threads == 1) {
                        first = a;
                    } else {
                        EXPECT_EQ(a.ids, first.ids);
                        EXPECT_EQ(a.point_counts, first.point_counts);
                        // Compared by bits because slots holding NaN would not be equal under ==.
                        EXPECT_TRUE(same_bits(a.point_bounds.data(), first.point_bounds.data(),
                                              int64_t(a.point_bounds.size())));
                        EXPECT_EQ(a.lower_counts, first.lower_counts);
                        EXPECT_TRUE(same_bits(a.lower_bounds.data(), first.lower_bounds.data(),
                                              int64_t(a.lower_bounds.size())));
                        EXPECT_TRUE(same_bits(a.floors.data(), first.floors.data(), batch));
                    }
                }
            }
        }
    }
}
