// The filters' certificates checked directly: every approximate value lies within its
// margin of the exact one, on adversarial inputs; the settling of shortlists selects
// exactly the smallest keys; and the filtered searches equal the plain ones at every
// team size.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "bounds/filters.hpp"
#include "bounds/shortlist.hpp"
#include "index/encode.hpp"
#include "common/pair_order.hpp"
#include "kernels/kernels.hpp"
#include "reference_model.hpp"

using tavrin_l2::Config;
using tavrin_l2::TavrinL2;
namespace detail = tavrin_l2::detail;
namespace kernels = tavrin_l2::kernels;

namespace {

const kernels::KernelTable& scalar = kernels::scalar_table();

// Query-side values of the bound in the shapes a search can produce.
struct BoundCase {
    const char* name;
    float qproj_scale;  // magnitude of the query's projections
    // Zero asks for random steps; a positive value is used for every step.
    float scale_floor;  // 1e-10 is the smallest step an index stores
    int code_mode;      // 0 random, 1 saturated only, 2 zero
};

// The scales probe both ends of float. At 1e15 the squared query norm becomes 2.5e5 * (5e12)^2 =
// 6.25e30, still finite, while at 1e-44 it underflows to zero.
const BoundCase kBoundCases[] = {
    {"ordinary", 200.0f, 0.0f, 0},        {"saturated codes", 200.0f, 0.0f, 1},
    {"zero codes", 200.0f, 0.0f, 2},      {"smallest steps", 200.0f, 1e-10f, 0},
    {"huge query", 1e15f, 0.0f, 1},       {"tiny query", 1e-30f, 0.0f, 0},
    {"subnormal query", 1e-44f, 0.0f, 1},
};

}  // namespace

TEST(BoundFilter, ApproximateBoundsLieWithinTheMarginOfTheExactOnes) {
    std::mt19937 gen(11);
    std::normal_distribution<float> normal;
    for (const BoundCase& c : kBoundCases) {
        for (int32_t R : {0, 1, 7, 16, 64}) {
            SCOPED_TRACE(std::string(c.name) + " stage1_dim " + std::to_string(R));
            const int64_t n = 300;
            std::vector<int8_t> codes(size_t(n * R));
            for (auto& v : codes)
                v = c.code_mode == 2   ? 0
                    : c.code_mode == 1 ? ((gen() & 1) ? 127 : -128)
                                       : int8_t(gen());
            std::vector<float> scales(R), qproj(R), norms(n), resid(n);
            for (int32_t j = 0; j < R; ++j) {
                // Adding 1e-10 keeps random steps from falling below the smallest one an index
                // stores.
                scales[j] =
                    c.scale_floor > 0 ? c.scale_floor : std::fabs(normal(gen)) * 3.0f + 1e-10f;
                // Every fifth projection is negative zero, so that signed zeros pass through both
                // computations.
                qproj[j] = (j % 5 == 4) ? -0.0f : normal(gen) * c.qproj_scale;
            }
            // The margin is derived from these maxima, so they must cover every row that is
            // checked against it.
            float max_norm = 0, max_resid = 0;
            for (int64_t i = 0; i < n; ++i) {
                norms[i] = std::fabs(normal(gen)) * 600.0f;
                resid[i] = std::fabs(normal(gen)) * 80.0f;
                max_norm = std::max(max_norm, norms[i]);
                max_resid = std::max(max_resid, resid[i]);
            }
            // Rounding to a code moves a projection by at most half a step, so the dot product
            // with the query is off by at most this sum. Steps of 1 and projections 1 and 2 give
            // 0.5 + 1.0 = 1.5, the value used in the refusal test below.
            float quant_err = 0.0f;
            for (int32_t j = 0; j < R; ++j) quant_err += (0.5f * scales[j]) * std::fabs(qproj[j]);
            const float q_norm_sq = 2.5e5f * (c.qproj_scale / 200.0f) * (c.qproj_scale / 200.0f);
            const float q_resid = 37.5f * c.qproj_scale / 200.0f;
            const detail::BoundFilter f =
                detail::make_bound_filter({R, scales.data(), qproj.data(), q_norm_sq, q_resid,
                                           quant_err, max_norm, max_resid});
            ASSERT_TRUE(f.usable);
            // The order differs from the filter's inputs above: here q_norm_sq comes last, after
            // q_resid and quant_err. All three are floats, so a swap would still compile.
            const kernels::BoundQuery bq{R,       scales.data(), qproj.data(),
                                         q_resid, quant_err,     q_norm_sq};
            std::vector<float> exact(n);
            std::vector<int32_t> dots(n);
            scalar.lower_bounds(codes.data(), norms.data(), resid.data(), n, bq, exact.data());
            // The approximate path takes integer dot products of the codes with the filter's
            // weights; f.step turns them back into the scale of the exact bounds.
            scalar.code_dots(codes.data(), n, R, f.weights, dots.data());
            double worst = 0.0;
            for (int64_t i = 0; i < n; ++i) {
                const float approx = detail::approximate_bound(dots[i], f.step, norms[i], resid[i],
                                                               q_norm_sq, q_resid, quant_err);
                worst = std::max(worst, std::fabs(double(exact[i]) - double(approx)));
            }
            EXPECT_LE(worst, f.margin);
        }
    }
}

TEST(BoundFilter, RefusesWhatItCannotCertify) {
    float scales[2] = {1.0f, 1.0f}, qproj[2] = {1.0f, 2.0f};
    // This input must be accepted first, so that each refusal below can only come from the one
    // value changed in a copy of it.
    const detail::BoundInputs ok{2, scales, qproj, 5.0f, 0.0f, 1.5f, 10.0f, 1.0f};
    EXPECT_TRUE(detail::make_bound_filter(ok).usable);
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        detail::BoundInputs in = ok;
        in.q_norm_sq = bad;
        EXPECT_FALSE(detail::make_bound_filter(in).usable);
        float bad_proj[2] = {1.0f, bad};
        in = ok;
        in.qproj = bad_proj;
        EXPECT_FALSE(detail::make_bound_filter(in).usable);
    }
    detail::BoundInputs huge = ok;
    // 3e38 is still a finite float, but so close to the maximum of about 3.4e38 that the filter
    // must refuse it as well.
    huge.q_norm_sq = 3e38f;
    EXPECT_FALSE(detail::make_bound_filter(huge).usable);
}

TEST(DistanceFilter, ApproximateDistancesBracketTheExactOnes) {
    std::mt19937 gen(12);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    struct Case {
        const char* name;
        float centre, spread;
    };
    // Queries are centre plus or minus spread, so the first case runs from -2 to 258, slightly
    // past both ends of the byte range. The last gives a query of zeros.
    const Case cases[] = {{"byte-like", 128.0f, 130.0f}, {"near bytes", 100.0f, 0.3f},
                          {"large", 0.0f, 1e6f},         {"tiny", 0.0f, 1e-30f},
                          {"subnormal", 0.0f, 1e-43f},   {"zero", 0.0f, 0.0f}};
    for (const Case& c : cases) {
        for (int32_t dim : {1, 3, 16, 128, 300}) {
            SCOPED_TRACE(std::string(c.name) + " dim " + std::to_string(dim));
            const int64_t n = 200;
            std::vector<uint8_t> rows(size_t(n * dim));
            // About a quarter of the bytes are forced to 255, to bring the dot products nearer
            // their largest values.
            for (auto& b : rows) b = (gen() % 4 == 0) ? 255 : uint8_t(gen());
            std::vector<float> norms(n);
            float max_norm = 0.0f;
            for (int64_t i = 0; i < n; ++i) {
                norms[i] = detail::row_norm(rows.data() + i * dim, dim);
                max_norm = std::max(max_norm, norms[i]);
            }
            std::vector<float> q(dim);
            for (int32_t t = 0; t < dim; ++t)
                q[t] = (t % 7 == 3) ? -0.0f : c.centre + c.spread * uni(gen);
            // The caller owns the weights: make_distance_filter fills them, and row_dots needs the
            // same array afterwards.
            std::vector<int16_t> weights(dim);
            const detail::DistanceFilter f =
                detail::make_distance_filter(q.data(), dim, max_norm, weights.data());
            ASSERT_TRUE(f.usable);
            std::vector<int32_t> dots(n);
            std::vector<float> exact(n);
            scalar.row_dots(rows.data(), n, dim, weights.data(), dots.data());
            scalar.l2_sq_rows(rows.data(), n, dim, q.data(), exact.data());
            for (int64_t i = 0; i < n; ++i) {
                const float approx = detail::approximate_distance(dots[i], norms[i], f);
                // The margin is checked against the true distance, computed in extended precision,
                // and not against the float kernel, whose own rounding would blur the result.
                long double real = 0.0L;
                for (int32_t t = 0; t < dim; ++t) {
                    const long double d = (long double)rows[i * dim + t] - (long double)q[t];
                    real += d * d;
                }
                // 64-bit mantissas: the reference's own error is far below the margin.
                EXPECT_LE(std::fabs(double(real) - double(approx)), f.margin * (1 + 1e-12))
                    << "row " << i;
            }
            // Whatever the cut rules out for a limit taken from the exact values is
            // really beyond that limit.
            for (int64_t j = 0; j < n; j += 17) {
                const float cut = f.cut_for(exact[j]);
                for (int64_t i = 0; i < n; ++i) {
                    // The promise runs one way: a row above the cut must be strictly farther than
                    // the limit, while one at or below it may be either. A row that ties with the
                    // limit must therefore not be cut.
                    if (detail::approximate_distance(dots[i], norms[i], f) > cut) {
                        EXPECT_GT(exact[i], exact[j]);
                    }
                }
            }
        }
    }
}

TEST(DistanceFilter, RefusesNonFiniteQueries) {
    int16_t w[3];
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const float q[3] = {1.0f, bad, 2.0f};
        EXPECT_FALSE(detail::make_distance_filter(q, 3, 400.0f, w).usable);
    }
    // Each component is finite here, but 3e38 squared does not fit in a float.
    const float huge[3] = {3e38f, 1.0f, 2.0f};
    EXPECT_FALSE(detail::make_distance_filter(huge, 3, 400.0f, w).usable);
}

// Exact values scattered within the margin of approximate ones, with heavy ties:
// settling must select exactly the `want` smallest exact keys, whatever the split
// into shortlists.
TEST(Settle, SelectsExactlyTheSmallestExactKeys) {
    std::mt19937 gen(13);
    for (int trial = 0; trial < 60; ++trial) {
        const int64_t n = 1 + gen() % 3000;
        const int64_t want = 1 + int64_t(gen() % uint64_t(n));
        // Every third trial has no margin, so approximate and exact values coincide. The others
        // use 0 to 12.25 in steps of 0.25.
        const double margin = (trial % 3 == 0) ? 0.0 : double(gen() % 50) / 4.0;
        std::vector<float> approx(n), exact(n);
        for (int64_t i = 0; i < n; ++i) {
            // Odd trials draw from just 20 values, 0 to 9.5, so with up to 3,000 rows many share
            // the value at the boundary of the selection.
            approx[i] = float(gen() % (trial % 2 ? 20 : 2000)) * 0.5f;  // many equal values
            const double shift = margin * ((gen() % 3) - 1.0);          // -margin, 0 or +margin
            exact[i] = detail::float_at_most(double(approx[i]) + shift);
            // Conversion to float may carry a shifted value past the margin. Falling back to the
            // approximate value keeps the two within the margin of each other, which settling
            // relies on.
            if (std::fabs(double(exact[i]) - approx[i]) > margin) exact[i] = approx[i];
        }
        const int64_t parts = 1 + gen() % 4;
        std::vector<uint64_t> all;
        for (int64_t p = 0; p < parts; ++p) {
            // These bounds cover each row once, even with fewer rows than parts: two rows in four
            // parts give the slices 0-0, 0-1, 1-1 and 1-2, two of them empty.
            const int64_t begin = n * p / parts, end = n * (p + 1) / parts;
            // Each list must be able to keep all of the wanted rows, because the smallest values
            // may all lie in one slice.
            detail::Shortlist list(want, margin, INFINITY, end - begin);
            // Rows arrive in blocks of 97 with a shorter last one. The last argument is the
            // block's first row, so keys carry row numbers of the whole set and can be merged
            // across lists.
            for (int64_t first = begin; first < end; first += 97)
                list.offer(approx.data() + first, std::min<int64_t>(97, end - first), first);
            all.insert(all.end(), list.keys().begin(), list.keys().end());
        }
        // The callback supplies exact values on request, written in the order of the ids it
        // receives.
        const detail::Settled s =
            detail::settle(all, want, margin, [&](const int32_t* ids, int64_t c, float* out) {
                for (int64_t r = 0; r < c; ++r) out[r] = exact[size_t(ids[r])];
            });
        ASSERT_TRUE(s.certified) << "trial " << trial;
        // The selection comes in two parts: plain row numbers in s.in, and keys in s.band from
        // which the row must be extracted. Only together do they make up the wanted rows.
        std::vector<int32_t> got = s.in;
        for (uint64_t key : s.band) got.push_back(detail::key_index(key));
        // Both sides are sorted by row, since the test is about which rows are selected and not
        // their order.
        std::sort(got.begin(), got.end());
        std::vector<uint64_t> keys(n);
        // The key holds the row number as well as the value, so rows with equal values still have
        // a definite order and the expected selection is unique.
        for (int64_t i = 0; i < n; ++i) keys[i] = detail::pair_key(exact[i], int32_t(i));
        std::sort(keys.begin(), keys.end());
        std::vector<int32_t> want_rows;
        for (int64_t p = 0; p < want; ++p) want_rows.push_back(detail::key_index(keys[p]));
        std::sort(want_rows.begin(), want_rows.end());
        ASSERT_EQ(got, want_rows) << "trial " << trial << " n " << n << " want " << want;
    }
}

namespace {

class FilteredTeams : public testing::Test {
protected:
    void TearDown() override { omp_set_num_threads(omp_get_num_procs()); }
};

struct Answers {
    std::vector<std::vector<int32_t>> single;
    std::vector<int32_t> batch_ids;
    std::vector<float> batch_dists;
    // Distances are compared as bits. Both batch arrays are sized nq * k, so equal ids imply equal
    // lengths and memcmp stays within both buffers.
    bool operator==(const Answers& o) const {
        return single == o.single && batch_ids == o.batch_ids &&
               std::memcmp(batch_dists.data(), o.batch_dists.data(), batch_dists.size() * 4) == 0;
    }
};

// Runs the same queries one at a time and as a batch, at whatever team size the caller has set.
// Turning filters off gives the plain path that serves as the reference.
Answers answer(const TavrinL2& index, const std::vector<float>& queries, int64_t nq, bool exact,
               bool filters = true) {
    Answers a;
    // k comes from the index's own configuration, so the batch asks for as many neighbours as the
    // single searches.
    const int32_t dim = index.dim(), k = index.config().k;
    tavrin_l2::SearchOptions options;
    options.filters = filters;
    for (int64_t q = 0; q < nq; ++q) {
        const float* query = queries.data() + q * dim;
        a.single.push_back((exact ? index.search_exact(query, nullptr, options)
                                  : index.search(query, {}, nullptr, options))
                               .indices);
    }
    a.batch_ids.resize(size_t(nq * k));
    a.batch_dists.resize(size_t(nq * k));
    if (exact)
        index.search_exact_batch(queries.data(), nq, k, a.batch_ids.data(), a.batch_dists.data(),
                                 nullptr, options);
    else
        index.search_batch(queries.data(), nq, k, a.batch_ids.data(), a.batch_dists.data(), nullptr,
                           options);
    return a;
}

}  // namespace

// Enough rows for every thread to get a slice of its own; duplicates give ties. Nine
// queries split a batch over rows, fifty (four groups of sixteen) over queries; every
// third query is byte-valued, so the exact batch runs both of its kinds.
TEST_F(FilteredTeams, EqualThePlainPathAtOneTwoAndThreeThreads) {
    Config cfg;
    cfg.dim = 32;
    cfg.stage1_dim = 16;
    cfg.k = 12;
    const int32_t n = 60000;
    const auto db = reference::clustered_db(n, cfg.dim, 31);
    for (int64_t nq : {9, 50}) {
        std::vector<float> queries(size_t(nq * cfg.dim));
        std::mt19937 gen(5);
        // The stride of 6151 picks distinct rows for the queries. Those not divisible by three get
        // up to 99 / 40 = 2.475 added per column.
        for (int64_t q = 0; q < nq; ++q)
            for (int32_t t = 0; t < cfg.dim; ++t)
                queries[size_t(q * cfg.dim + t)] = float(db[size_t((q * 6151) % n) * cfg.dim + t]) +
                                                   (q % 3 ? float(gen() % 100) / 40.0f : 0.0f);
        // Of 60,000 rows these fractions make 30 and 3,000, both above the k of 12.
        for (double fraction : {0.0005, 0.05}) {
            for (bool postfilter : {true, false}) {
                cfg.k1_fraction = fraction;
                cfg.postfilter = postfilter;
                TavrinL2 index(cfg);
                index.build(db.data(), n);
                // The reference answers come from one thread with filters off. They use the same
                // built index as the runs below, so a difference can only come from the search.
                omp_set_num_threads(1);
                const Answers plain = answer(index, queries, nq, false, false);
                const Answers plain_exact = answer(index, queries, nq, true, false);
                // One thread is included to separate the effect of the filters from that of
                // dividing the work.
                for (int threads : {1, 2, 3}) {
                    SCOPED_TRACE(testing::Message()
                                 << "threads " << threads << " queries " << nq << " k1_fraction "
                                 << fraction << " postfilter " << postfilter);
                    omp_set_num_threads(threads);
                    EXPECT_TRUE(answer(index, queries, nq, false) == plain);
                    EXPECT_TRUE(answer(index, queries, nq, true) == plain_exact);
                }
            }
        }
    }
}
