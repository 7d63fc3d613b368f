// Every instruction-set level against the scalar reference, bit for bit, on random
// and adversarial inputs: every tail length of rows and columns, extreme values,
// zeros, negative zero and non-finite queries. One suite instance per level, so a
// failure names its level (".../avx2").
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <tavrin_l2/simd.hpp>

#include "batch/int16_pairs.hpp"
#include "kernels/kernels.hpp"

using tavrin_l2::kernels::BoundQuery;
using tavrin_l2::kernels::KernelTable;

namespace {

// A reference and not a copy, so its address can be compared with the first entry of the available
// tables.
const KernelTable& scalar = tavrin_l2::kernels::scalar_table();

// The ASSERTs return from this helper only, so a calling test goes on to its next input after a
// mismatch.
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b,
                      const std::string& what) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        uint32_t x, y;
        // Copying the bits lets -0.0 and 0.0 differ and lets two NaNs with equal bits match; == on
        // the floats would judge both pairs the other way.
        std::memcpy(&x, &a[i], 4);
        std::memcpy(&y, &b[i], 4);
        ASSERT_EQ(x, y) << what << " entry " << i << ": " << a[i] << " vs " << b[i];
    }
}

// Draws from the caller's generator, so later inputs depend on the calls before them. With the
// fixed seeds a failure repeats, but adding a call in the middle changes the data after it.
std::vector<uint8_t> random_bytes(size_t count, std::mt19937& gen, int mode) {
    std::vector<uint8_t> v(count);
    for (auto& b : v) {
        switch (mode) {
            case 0: b = uint8_t(gen()); break;
            case 1: b = (gen() & 1) ? 255 : 0; break;  // extremes only
            default: b = 0; break;
        }
    }
    return v;
}

// Float queries that stress rounding: mixed magnitudes, fractions, negative zero.
std::vector<float> adversarial_query(int32_t dim, std::mt19937& gen, int mode) {
    // Reaches below 0 and above 255, so differences from a byte row take both signs and go past
    // the byte range.
    std::uniform_real_distribution<float> uni(-300.0f, 600.0f);
    std::vector<float> q(dim);
    for (int32_t t = 0; t < dim; ++t) {
        switch (mode) {
            case 0: q[t] = uni(gen); break;
            case 1:
                // Column 0 gets -0.0, column 1 gets 1e-38 and column 2 gets 6e7. 1e-38 is below
                // the smallest normal float, about 1.18e-38, so a level that flushed such values
                // to zero could part from the scalar one, and the large terms make the order of
                // additions visible.
                q[t] = (t % 3 == 0) ? -0.0f : (t % 3 == 1 ? 1e-38f : 3.0e7f * float(t % 7));
                break;
            // Whole byte values with a half added in columns 0, 4, 8 and so on.
            case 2: q[t] = float(gen() % 256) + ((t % 4) ? 0.0f : 0.5f); break;
            default: q[t] = float(gen() % 256); break;  // byte-valued
        }
    }
    return q;
}

// The widths stand on and next to multiples of 8, 16, 32, 64, 128 and 256, where a vector loop
// hands over to its tail. 0 checks that a kernel copes with no columns.
const int32_t kDims[] = {0,  1,  2,  3,  5,   7,   8,   9,   15,  16,  17,  23,  31,  32, 33,
                         47, 63, 64, 65, 100, 127, 128, 129, 255, 256, 257, 258, 300, 513};
// The largest count, 71, is also the number of rows generated by the tests that use this list. A
// larger entry here needs larger buffers there.
const int64_t kCounts[] = {0, 1, 7, 8, 9, 16, 23, 31, 32, 33, 47, 71};

}  // namespace

TEST(Kernels, ScalarIsAlwaysAvailableAndFirst) {
    const auto all = tavrin_l2::kernels::available_tables();
    ASSERT_FALSE(all.empty());
    // Compares addresses, so the first table must be the scalar table itself and not one with
    // equal contents.
    EXPECT_EQ(all.front(), &scalar);
    EXPECT_NE(std::string(tavrin_l2::kernels::active_table().name), "");
}

// A level starts as the level below and overrides what it speeds up, so a slot it
// leaves alone still holds a working kernel: no table has an empty slot.
TEST(Kernels, EveryLevelFillsEverySlot) {
    // The copy below reads the table as an array of pointers. This catches a member that would
    // leave a partial slot at the end.
    static_assert(sizeof(KernelTable) % sizeof(void*) == 0, "a table is a row of pointers");
    for (const KernelTable* table : tavrin_l2::kernels::available_tables()) {
        // Sized from the struct, so a kernel added to the table is checked without a change here.
        void* slots[sizeof(KernelTable) / sizeof(void*)];
        std::memcpy(slots, table, sizeof(KernelTable));
        for (size_t i = 0; i < std::size(slots); ++i)
            EXPECT_NE(slots[i], nullptr) << table->name << " slot " << i;
    }
}

// The levels the library reports agree with the ones it offers, and a level it offers
// has what its check reads.
TEST(Kernels, LevelReportsAgreeWithTheCpuChecks) {
    std::vector<std::string> running;
    for (const auto& level : tavrin_l2::simd_level_support()) {
        EXPECT_FALSE(level.needs.empty()) << level.name;
        if (level.runs_here) running.push_back(level.name);
    }
    // Equal as vectors: the same names in the same order, not just the same set.
    EXPECT_EQ(running, tavrin_l2::simd_levels());
    // Looking up a name that is not in the map adds it as false, so a feature the library stops
    // reporting counts as absent below.
    std::map<std::string, bool> features;
    for (const auto& [name, present] : tavrin_l2::cpu_features()) features[name] = present;
    const bool avx2_offered = std::find(running.begin(), running.end(), "avx2") != running.end();
    // Checked in both directions. The instruction bits alone are not enough: the operating system
    // must also save the wide registers, or their contents would be lost when it switches threads.
    EXPECT_EQ(avx2_offered, features["avx2"] && features["popcnt"] && features["os_ymm_state"]);
}

// The parameter is a kernel table, so a TEST_P body deals with one level and compares it with the
// scalar table.
class KernelLevel : public ::testing::TestWithParam<const KernelTable*> {};

TEST_P(KernelLevel, ExactDistancesMatchScalarBitForBit) {
    std::mt19937 gen(1);
    {
        const KernelTable* level = GetParam();
        for (int32_t dim : kDims) {
            for (int mode = 0; mode < 4; ++mode) {
                const int64_t rows = 71;
                // The extra byte keeps the buffer non-empty at dim 0. mode % 3 pairs the fourth
                // query kind, byte values, with random rows again.
                const auto db = random_bytes(size_t(rows) * dim + 1, gen, mode % 3);
                const auto q = adversarial_query(dim, gen, mode);
                // A count of 0 is among these: the kernels are then called with empty outputs and
                // must write nothing.
                for (int64_t count : kCounts) {
                    std::vector<float> want(count), got(count);
                    scalar.l2_sq_rows(db.data(), count, dim, q.data(), want.data());
                    level->l2_sq_rows(db.data(), count, dim, q.data(), got.data());
                    expect_same_bits(want, got,
                                     std::string(level->name) + " rows dim " + std::to_string(dim));

                    // Drawn with repeats and in no order, so gather may not assume rising or
                    // distinct ids. The modulus keeps them inside the 71 rows.
                    std::vector<int32_t> ids(count);
                    for (auto& id : ids) id = int32_t(gen() % rows);
                    // want and got are used again; with the same count, a gather call overwrites
                    // the results of the rows call.
                    scalar.l2_sq_gather(db.data(), ids.data(), count, dim, q.data(), want.data());
                    level->l2_sq_gather(db.data(), ids.data(), count, dim, q.data(), got.data());
                    expect_same_bits(
                        want, got, std::string(level->name) + " gather dim " + std::to_string(dim));
                }
            }
        }
    }
}

TEST_P(KernelLevel, NonFiniteQueriesGiveTheScalarBits) {
    // 3.4e38 is finite and just below the largest float, but its square overflows to infinity, so
    // the overflow arises inside the kernel and not in the input.
    const float specials[] = {std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 3.4e38f, -3.4e38f};
    std::mt19937 gen(2);
    {
        const KernelTable* level = GetParam();
        for (float special : specials) {
            // 37 is 2 * 16 + 5 and also 4 * 8 + 5, so a tail is left after blocks of either size.
            const int32_t dim = 37;
            const auto db = random_bytes(size_t(16) * dim, gen, 0);
            auto q = adversarial_query(dim, gen, 0);
            // The column is random, so the special value can fall in a full block or in the tail.
            q[gen() % dim] = special;
            std::vector<float> want(16), got(16);
            scalar.l2_sq_rows(db.data(), 16, dim, q.data(), want.data());
            level->l2_sq_rows(db.data(), 16, dim, q.data(), got.data());
            // Where the result is NaN its sign and payload must match too, since the comparison is
            // of bits.
            expect_same_bits(want, got,
                             std::string(level->name) + " special " + std::to_string(special));
        }
    }
}

TEST_P(KernelLevel, ByteQueriesGiveTheFloatDistanceExactly) {
    std::mt19937 gen(3);
    {
        const KernelTable* level = GetParam();
        for (int32_t dim : kDims) {
            // Wider queries are refused by query_as_bytes, so there is no byte result to compare.
            if (dim > tavrin_l2::kernels::kMaxByteQueryDim) continue;
            for (int mode : {0, 1}) {
                const int64_t rows = 71;
                const auto db = random_bytes(size_t(rows) * dim + 1, gen, mode);
                // The farthest byte query: the complement of the extremes.
                std::vector<float> q(dim);
                // In mode 1 the rows hold 0 or 255 and the query is the opposite of row 0, so a
                // column adds 255 * 255 = 65,025. At 258 columns that is 16,776,450, still under
                // 2^24, below which a float holds whole numbers exactly; 259 columns would pass
                // it.
                for (int32_t t = 0; t < dim; ++t)
                    q[t] = mode ? float(255 - db[t]) : float(gen() % 256);
                std::vector<uint8_t> qb(dim + 1);
                // An ASSERT, because after a refusal qb could not be relied on to hold the query
                // and the comparisons would mean nothing.
                ASSERT_TRUE(tavrin_l2::kernels::query_as_bytes(q.data(), dim, qb.data()));
                for (int64_t count : kCounts) {
                    std::vector<float> want(count), got(count);
                    // The reference is the scalar float kernel, not the scalar byte kernel. One
                    // comparison thus shows that the level is right and that the byte path may
                    // stand in for the float path.
                    scalar.l2_sq_rows(db.data(), count, dim, q.data(), want.data());
                    level->l2_sq_rows_u8(db.data(), count, dim, qb.data(), got.data());
                    expect_same_bits(
                        want, got,
                        std::string(level->name) + " u8 rows dim " + std::to_string(dim));
                    std::vector<int32_t> ids(count);
                    for (auto& id : ids) id = int32_t(gen() % rows);
                    scalar.l2_sq_gather(db.data(), ids.data(), count, dim, q.data(), want.data());
                    // The same ids as the float call, with the query as bytes, so the two gathers
                    // differ in the arithmetic alone.
                    level->l2_sq_gather_u8(db.data(), ids.data(), count, dim, qb.data(),
                                           got.data());
                    expect_same_bits(
                        want, got,
                        std::string(level->name) + " u8 gather dim " + std::to_string(dim));
                }
            }
        }
    }
}

// The batch kernels' input: rows and codes as packed int16 pairs, the vector path for
// sixteen columns at a time against one pair at a time, at every tail width.
TEST(Kernels, WideningToPairsKeepsEveryValue) {
    std::mt19937 gen(9);
    // Widths around one and two blocks of sixteen, odd ones among them, since an odd width leaves
    // half a pair at the end of a row.
    for (int32_t width : {1, 2, 15, 16, 17, 31, 32, 33, 64, 129}) {
        std::vector<uint8_t> bytes(size_t(3 * width));
        for (auto& b : bytes) b = uint8_t(gen());
        std::vector<int32_t> wide(size_t(3 * tavrin_l2::detail::pair_count(width)));
        tavrin_l2::detail::widen_to_pairs(bytes.data(), 3, width, wide.data());
        std::vector<int32_t> signed_wide(wide.size());
        // The same bytes read as signed: 200 must widen to 200 above and to -56 here, so the two
        // overloads have to extend the sign differently.
        tavrin_l2::detail::widen_to_pairs(reinterpret_cast<const int8_t*>(bytes.data()), 3, width,
                                          signed_wide.data());
        for (int r = 0; r < 3; ++r) {
            for (int32_t t = 0; t < width; t += 2) {
                const uint8_t* x = bytes.data() + r * width;
                // The last pair of an odd width has no second column and must hold 0 there. At
                // width 17 the pair at t = 16 is x[16] with 0, not the first byte of the next row.
                const int32_t high = t + 1 < width ? x[t + 1] : 0;
                const int32_t shigh = t + 1 < width ? int8_t(x[t + 1]) : 0;
                // Rows start at multiples of pair_count, so the padded half pair belongs to its
                // own row and shifts nothing after it.
                const size_t at = size_t(r * tavrin_l2::detail::pair_count(width) + t / 2);
                ASSERT_EQ(wide[at], tavrin_l2::detail::pack_pair(x[t], high)) << "width " << width;
                ASSERT_EQ(signed_wide[at], tavrin_l2::detail::pack_pair(int8_t(x[t]), shigh))
                    << "width " << width;
            }
        }
    }
}

TEST(Kernels, QueryAsBytesAcceptsOnlyWholeBytes) {
    struct Case {
        float v;
        bool accepted;
    };
    // -0.0 equals 0 and passes. 254.99998 is the float just below 255, so a check that rounds
    // before comparing would wrongly accept it.
    const Case cases[] = {{0.0f, true},
                          {-0.0f, true},
                          {255.0f, true},
                          {17.0f, true},
                          {0.5f, false},
                          {-1.0f, false},
                          {256.0f, false},
                          {254.99998f, false},
                          {std::numeric_limits<float>::quiet_NaN(), false},
                          {std::numeric_limits<float>::infinity(), false}};
    for (const Case& c : cases) {
        // The value under test comes second, after an ordinary 3, so a check that looked at the
        // first column alone would fail.
        const float q[2] = {3.0f, c.v};
        uint8_t b[2];
        EXPECT_EQ(tavrin_l2::kernels::query_as_bytes(q, 2, b), c.accepted) << c.v;
    }
    // Ones are valid bytes, so the refusal can come only from the width. One column fewer is
    // accepted, which pins the limit exactly.
    std::vector<float> wide(tavrin_l2::kernels::kMaxByteQueryDim + 1, 1.0f);
    std::vector<uint8_t> b(wide.size());
    EXPECT_FALSE(tavrin_l2::kernels::query_as_bytes(wide.data(), int32_t(wide.size()), b.data()));
    EXPECT_TRUE(
        tavrin_l2::kernels::query_as_bytes(wide.data(), int32_t(wide.size()) - 1, b.data()));
}

TEST_P(KernelLevel, ProjectionsMatchScalarBitForBit) {
    std::mt19937 gen(4);
    std::normal_distribution<float> normal;
    {
        const KernelTable* level = GetParam();
        for (int32_t dim : kDims) {
            // Output widths around 4 and up to 64. With 0 there is nothing to write, and with dim
            // 0 the projection is empty although outputs are still wanted.
            for (int32_t r : {0, 1, 3, 4, 5, 16, 63, 64}) {
                std::vector<float> proj(size_t(r) * dim);
                for (auto& p : proj) p = normal(gen);
                // Puts a negative zero in the first product; the guard is for r or dim 0, where
                // there is no first entry.
                if (!proj.empty()) proj[0] = -0.0f;
                const auto db = random_bytes(size_t(23) * dim + 1, gen, int(gen() % 3));
                // No rows, 8 rows, and 23 = 2 * 8 + 7, which leaves a tail of rows.
                for (int64_t count : {int64_t(0), int64_t(8), int64_t(23)}) {
                    std::vector<float> want(size_t(count) * r), got(size_t(count) * r);
                    scalar.project_rows(db.data(), count, dim, proj.data(), r, want.data());
                    level->project_rows(db.data(), count, dim, proj.data(), r, got.data());
                    expect_same_bits(want, got,
                                     std::string(level->name) + " project dim " +
                                         std::to_string(dim) + " r " + std::to_string(r));
                }
            }
        }
    }
}

TEST_P(KernelLevel, LowerBoundsMatchScalarBitForBit) {
    std::mt19937 gen(5);
    std::normal_distribution<float> normal;
    {
        const KernelTable* level = GetParam();
        for (int32_t s : {0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 48, 63, 64, 128}) {
            for (int mode = 0; mode < 3; ++mode) {
                const int64_t count = 71;
                // One byte more than the codes need, so that the buffer exists when s is 0.
                std::vector<int8_t> codes(size_t(count) * s + 1);
                // Mode 1 uses the two ends of int8, which differ in magnitude: negating or taking
                // the absolute value of -128 in eight bits would go wrong.
                for (auto& c : codes) c = mode == 1 ? ((gen() & 1) ? 127 : -128) : int8_t(gen());
                std::vector<float> scales(s), qproj(s), norms(count), resid(count);
                for (int32_t j = 0; j < s; ++j) {
                    // Mode 2 makes the steps tiny, so the codes add next to nothing and the other
                    // terms decide the result.
                    scales[j] = mode == 2 ? 1e-10f : std::fabs(normal(gen)) * 3.0f;
                    // The condition groups as (mode == 2 && j % 2), so in mode 2 the odd columns
                    // are negative zero and the even ones stay random.
                    qproj[j] = mode == 2 && j % 2 ? -0.0f : normal(gen) * 200.0f;
                }
                for (int64_t i = 0; i < count; ++i) {
                    // Zero norms for rows 0, 3, 6 and so on in mode 2, mixed with ordinary ones,
                    // so one block of rows holds both kinds.
                    norms[i] = mode == 2 && i % 3 == 0 ? 0.0f : std::fabs(normal(gen)) * 500.0f;
                    resid[i] = std::fabs(normal(gen)) * 50.0f;
                }
                // Keeps pointers to scales and qproj, so both vectors must outlive it and must not
                // be resized while it is in use. One query object serves both kernels, so they get
                // identical constants.
                const BoundQuery bq{s,      scales.data(),     qproj.data(),
                                    37.25f, 0.125f * float(s), 250000.5f};
                for (int64_t n : kCounts) {
                    std::vector<float> want(n), got(n);
                    scalar.lower_bounds(codes.data(), norms.data(), resid.data(), n, bq,
                                        want.data());
                    level->lower_bounds(codes.data(), norms.data(), resid.data(), n, bq,
                                        got.data());
                    expect_same_bits(want, got,
                                     std::string(level->name) + " bounds s " + std::to_string(s));
                }
            }
        }
    }
}

TEST_P(KernelLevel, EncodingMatchesScalarBitForBit) {
    std::mt19937 gen(6);
    std::normal_distribution<float> normal;
    {
        const KernelTable* level = GetParam();
        for (int32_t dim : kDims) {
            for (int32_t r : {0, 1, 3, 4, 5, 16, 63, 64}) {
                // A step for each of the r projected columns; these are what the projected values
                // are coded against.
                std::vector<float> proj(size_t(r) * dim), scales(r);
                for (auto& p : proj) p = normal(gen) * 0.1f;
                // Tiny steps saturate the codes; negative zero exercises the sign rule.
                for (int32_t j = 0; j < r; ++j)
                    scales[j] = (j % 5 == 0) ? 1e-10f : std::fabs(normal(gen)) + 0.01f;
                if (!proj.empty()) proj[0] = -0.0f;
                const auto db = random_bytes(size_t(23) * dim + 1, gen, int(gen() % 3));
                for (int64_t count : {int64_t(0), int64_t(8), int64_t(23)}) {
                    // The codes have one spare byte, zero in both vectors and compared along with
                    // the rest, so a level that alone left something else there fails.
                    std::vector<int8_t> want_codes(size_t(count) * r + 1),
                        got_codes(want_codes.size());
                    std::vector<float> want_norms(count), got_norms(count), want_resid(count),
                        got_resid(count);
                    // One call fills three outputs: r codes for a row, and one norm and one
                    // residual norm. The row counts are the same as for the projections.
                    scalar.encode_rows(db.data(), count, dim, proj.data(), r, scales.data(),
                                       want_codes.data(), want_norms.data(), want_resid.data());
                    level->encode_rows(db.data(), count, dim, proj.data(), r, scales.data(),
                                       got_codes.data(), got_norms.data(), got_resid.data());
                    const std::string what = std::string(level->name) + " encode dim " +
                                             std::to_string(dim) + " r " + std::to_string(r);
                    // The codes are checked before the floats: if they differ the test stops here,
                    // since other codes would explain other residuals as well.
                    ASSERT_EQ(want_codes, got_codes) << what;
                    expect_same_bits(want_norms, got_norms, what);
                    expect_same_bits(want_resid, got_resid, what);
                }
            }
        }
    }
}

// The integer kernels are exact, so they must equal the plain loops whatever the
// grouping; the extremes of their contracts leave no headroom for an overflow.
TEST_P(KernelLevel, IntegerDotsMatchScalarAtTheirLimits) {
    const KernelTable* level = GetParam();
    std::mt19937 gen(7);
    for (int32_t dim : kDims) {
        for (int mode : {0, 1, 2}) {
            // Mode 1 pairs bytes of 0 and 255 with weights of the full size and random sign. Mode
            // 2 keeps random bytes but makes the weights all positive, so the sum grows without
            // cancelling.
            const auto db = random_bytes(size_t(71) * dim + 1, gen, mode == 1 ? 1 : 0);
            // Weights of the largest magnitude that keeps 255 * sum |w| below 2^31.
            const int32_t wmax = std::min<int32_t>(
                tavrin_l2::kernels::kMaxWeight, int32_t(2147483647LL / (255LL * std::max(dim, 1))));
            // The limit above shrinks with the width: 513 columns give 2147483647 / 130,815 =
            // 16,416. max(dim, 1) keeps dim 0 from dividing by zero.
            std::vector<int16_t> w(dim);
            for (auto& v : w) {
                // Mode 0 is uniform from -wmax to wmax: with wmax = 3 the remainder runs from 0 to
                // 6 and the result from -3 to 3.
                v = mode == 0 ? int16_t(int32_t(gen() % (2 * wmax + 1)) - wmax)
                              : int16_t((gen() & 1 || mode == 2) ? wmax : -wmax);
            }
            for (int64_t count : kCounts) {
                std::vector<int32_t> want(count), got(count);
                scalar.row_dots(db.data(), count, dim, w.data(), want.data());
                level->row_dots(db.data(), count, dim, w.data(), got.data());
                ASSERT_EQ(want, got) << "row_dots dim " << dim << " count " << count;
                // Takes no weights. The largest sum here is 513 * 65,025, about 33 million, far
                // inside 32 bits.
                scalar.row_sq_norms(db.data(), count, dim, want.data());
                level->row_sq_norms(db.data(), count, dim, got.data());
                ASSERT_EQ(want, got) << "row_sq_norms dim " << dim << " count " << count;
            }
        }
    }
    for (int32_t s : {0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 48, 63, 64, 128}) {
        for (int mode : {0, 1}) {
            std::vector<int8_t> codes(size_t(71) * s + 1);
            // Codes of -128 against weights of 32,767 over 128 columns reach 536,854,528 in
            // magnitude, about a quarter of the int32 range.
            for (auto& c : codes) c = mode ? ((gen() & 1) ? 127 : -128) : int8_t(gen());
            std::vector<int16_t> w(s);
            for (auto& v : w)
                v = int16_t(mode ? ((gen() & 1) ? 32767 : -32767) : int16_t(gen()) / 2);
            for (int64_t count : kCounts) {
                std::vector<int32_t> want(count), got(count);
                scalar.code_dots(codes.data(), count, s, w.data(), want.data());
                level->code_dots(codes.data(), count, s, w.data(), got.data());
                ASSERT_EQ(want, got) << "code_dots s " << s << " count " << count;
            }
        }
    }
    // One query's filter values: the integer dots, then the tails' float arithmetic.
    {
        // The kernels below end in float arithmetic, so from here results are compared as bits and
        // a level must round at the same points as the scalar one.
        std::normal_distribution<float> normal;
        for (int32_t s : {0, 1, 15, 16, 17, 32, 64, 128}) {
            const int64_t n = 71;
            std::vector<int8_t> codes(size_t(n * s) + 1);
            // Three in four codes are random and the rest sit at the ends of the range, so
            // extremes turn up among ordinary values in one row.
            for (auto& c : codes)
                c = (gen() & 3) ? int8_t(gen()) : int8_t((gen() & 1) ? 127 : -128);
            std::vector<int16_t> w(s);
            // The remainder runs from 0 to 65,534, so the weights run from -32,767 to 32,767 and
            // leave out -32,768, which has no positive counterpart in 16 bits.
            for (auto& v : w) v = int16_t(int32_t(gen() % 65535) - 32767);
            std::vector<float> norms(n), resid(n);
            for (int64_t i = 0; i < n; ++i) {
                // Rows 0, 9, 18 and so on have a zero norm, so the zero falls at different places
                // within a block of rows.
                norms[i] = i % 9 ? std::fabs(normal(gen)) * 500.0f : 0.0f;
                resid[i] = std::fabs(normal(gen)) * 40.0f;
            }
            // One object is passed to both kernels. It points at w, which must stay in place until
            // the loop over counts is done.
            const tavrin_l2::kernels::ApproxBoundQuery aq{s,      w.data(), 0.0123f,
                                                          2.5e5f, 37.5f,    1234.5f};
            for (int64_t count : kCounts) {
                std::vector<float> want(count), got(count);
                scalar.approx_bounds(codes.data(), norms.data(), resid.data(), count, aq,
                                     want.data());
                level->approx_bounds(codes.data(), norms.data(), resid.data(), count, aq,
                                     got.data());
                // The message leaves the level out; the name of the test instance gives it.
                expect_same_bits(want, got, "approx_bounds s " + std::to_string(s));
            }
        }
        for (int32_t dim : kDims) {
            const auto db = random_bytes(size_t(71) * dim + 1, gen, 0);
            // At 257 columns the quotient is 32,768, one more than an int16 can hold, so the cap
            // of 32,767 is needed. At 513 columns the quotient, 16,416, is the smaller.
            const int32_t wmax =
                std::min<int32_t>(32767, int32_t(2147483647LL / (255LL * std::max(dim, 1))));
            std::vector<int16_t> w(dim);
            for (auto& v : w) v = int16_t(int32_t(gen() % uint32_t(2 * wmax + 1)) - wmax);
            std::vector<float> norms(71);
            for (auto& x : norms) x = std::fabs(normal(gen)) * 900.0f;
            // 0.0078125 is 2^-7, so multiplying by it shifts the exponent and adds no rounding of
            // its own.
            const tavrin_l2::kernels::ApproxDistanceQuery aq{dim, w.data(), 0.0078125f, 3.5e5f};
            for (int64_t count : kCounts) {
                std::vector<float> want(count), got(count);
                scalar.approx_distances(db.data(), norms.data(), count, aq, want.data());
                level->approx_distances(db.data(), norms.data(), count, aq, got.data());
                expect_same_bits(want, got, "approx_distances dim " + std::to_string(dim));
            }
        }
    }
    // The plain loops themselves against 64-bit sums.
    const std::vector<uint8_t> row(257, 255);
    const std::vector<int16_t> w(257, int16_t(int32_t(2147483647LL / (255LL * 257))));
    int32_t dot;
    scalar.row_dots(row.data(), 1, 257, w.data(), &dot);
    // The product is formed in 64 bits, so a 32-bit sum that had wrapped inside the kernel would
    // not equal it.
    EXPECT_EQ(int64_t(dot), 255LL * 257 * w[0]);
}

// The batch pass: sixteen queries per row at once, and the tails that turn its dots
// into values and masks. Cuts equal to values test the "at or below" edge.
TEST_P(KernelLevel, BatchDotsAndTailsMatchScalar) {
    const KernelTable* level = GetParam();
    // The weights hold this many queries side by side for a pair, and the outputs this many values
    // for a row.
    constexpr int L = tavrin_l2::kernels::kQueryLanes;
    std::mt19937 gen(8);
    std::normal_distribution<float> normal;
    for (int32_t pairs : {0, 1, 3, 32, 64, 129}) {
        for (int mode : {0, 1}) {
            const int64_t rows = 23;
            std::vector<int32_t> wide(size_t(rows * pairs) + 1), weights(size_t(pairs * L) + 1);
            // Extremes: rows of -128 codes or 255 bytes against weights of +-32767, as
            // far as the 2^31 contract allows.
            const int32_t x_max = mode ? (pairs <= 64 ? 255 : 1) : 127;
            for (auto& v : wide)
                v = tavrin_l2::detail::pack_pair(mode ? x_max : int32_t(gen() % 256) - 128,
                                                 mode ? -x_max : int32_t(gen() % 256) - 128);
            for (auto& v : weights)
                v = tavrin_l2::detail::pack_pair(mode ? 32767 : int16_t(gen()),
                                                 mode ? 32767 : int16_t(gen()));
            // Counts just below, at and just above 4, so a kernel that takes rows in fours is
            // tested with and without a remainder.
            for (int64_t count :
                 {int64_t(0), int64_t(1), int64_t(3), int64_t(4), int64_t(5), rows}) {
                std::vector<int32_t> want(size_t(count * L)), got(want.size());
                scalar.pair_dots(wide.data(), count, pairs, weights.data(), want.data());
                level->pair_dots(wide.data(), count, pairs, weights.data(), got.data());
                ASSERT_EQ(want, got) << "pair_dots pairs " << pairs << " count " << count;
            }
        }
    }
    const int64_t rows = 37;
    // Laid out by row: the dot of row r with query q is at r * L + q, the order the cuts below
    // rely on.
    std::vector<int32_t> dots(size_t(rows * L)), row_sq(rows), q_sq(L);
    std::vector<float> norms(rows), resid(rows);
    // Plain random dots, not products of real rows, since the tails take them as given. They run
    // from -1,000,000 to 1,000,000.
    for (auto& d : dots) d = int32_t(gen() % 2000001) - 1000000;
    for (int64_t r = 0; r < rows; ++r) {
        // A zero norm in rows 0, 7, 14 and so on, as a row of zeros would have.
        norms[r] = r % 7 ? std::fabs(normal(gen)) * 500.0f : 0.0f;
        resid[r] = std::fabs(normal(gen)) * 40.0f;
        row_sq[r] = int32_t(gen() % 8000000);
    }
    tavrin_l2::kernels::BoundLanes bl;
    tavrin_l2::kernels::DistanceLanes dl;
    // The structs hold one constant for each query, so a tail that mixed up its lanes would give
    // one query another's step or norm.
    for (int q = 0; q < L; ++q) {
        bl.step[q] = std::fabs(normal(gen)) * 0.01f;
        bl.q_norm_sq[q] = std::fabs(normal(gen)) * 2.5e5f;
        bl.q_resid_norm[q] = std::fabs(normal(gen)) * 30.0f;
        bl.q_quant_err[q] = std::fabs(normal(gen)) * 100.0f;
        dl.twice_step[q] = std::fabs(normal(gen)) * 0.02f;
        dl.q_norm_sq[q] = std::fabs(normal(gen)) * 2.5e5f;
        q_sq[q] = int32_t(gen() % 8000000);
    }
    // Shared by the three tails. run hides their different arguments and leaves four things to
    // vary: the table, the cuts, the values and the masks.
    const auto check = [&](auto run, const char* what) {
        std::vector<float> want(size_t(rows * L)), got(want.size());
        std::vector<uint16_t> want_masks(rows), got_masks(rows);
        // First pass finds the values; the second uses some of them as cuts.
        std::vector<float> cuts(L, std::numeric_limits<float>::infinity());
        // Fixed cuts for three kinds of lane: infinity, minus infinity, and NaN in lane 5, where a
        // vector comparison must treat the unordered case as the scalar one does.
        cuts[3] = -std::numeric_limits<float>::infinity();
        cuts[5] = std::numeric_limits<float>::quiet_NaN();
        run(&scalar, cuts, want, want_masks);
        // Lane q takes its own value in row q * 5 % 37 as its cut: lane 6 uses row 30, lane 8 uses
        // row 3, at entry 3 * 16 + 8 = 56. That value then equals its cut exactly, so < in place
        // of <= changes a mask bit.
        for (int q = 6; q < L; ++q) cuts[q] = want[size_t((q * 5 % rows) * L + q)];
        // The scalar tail must run again, because the masks from the first run belong to the old
        // cuts.
        run(&scalar, cuts, want, want_masks);
        run(level, cuts, got, got_masks);
        expect_same_bits(want, got, what);
        // A row's mask is 16 bits, one for each query lane.
        EXPECT_EQ(want_masks, got_masks) << what;
    };
    check(
        [&](const KernelTable* k, const std::vector<float>& cuts, std::vector<float>& out,
            std::vector<uint16_t>& m) {
            k->bound_tails(dots.data(), norms.data(), resid.data(), rows, bl, cuts.data(),
                           out.data(), m.data());
        },
        "bound_tails");
    check(
        [&](const KernelTable* k, const std::vector<float>& cuts, std::vector<float>& out,
            std::vector<uint16_t>& m) {
            k->distance_tails(dots.data(), norms.data(), rows, dl, cuts.data(), out.data(),
                              m.data());
        },
        "distance_tails");
    // Takes whole-number squares for the rows and the queries, row_sq and q_sq, where the two
    // tails above take float norms and a struct of lane constants.
    check(
        [&](const KernelTable* k, const std::vector<float>& cuts, std::vector<float>& out,
            std::vector<uint16_t>& m) {
            k->byte_distance_tails(dots.data(), row_sq.data(), rows, q_sq.data(), cuts.data(),
                                   out.data(), m.data());
        },
        "byte_distance_tails");
}

// A mask's rows against a loop over its bytes: lengths around the edges of the words
// and runs a level reads at once, empty to full masks, any non-zero byte, and the
// room past the last row that a level may write over.
// Projected distances of the partition's bounds: every tail of blocks and widths, one
// to three points, values spanning magnitudes and signs (with zeros and exact ties).
TEST_P(KernelLevel, BlockedDistancesMatchScalarBitForBit) {
    const KernelTable* level = GetParam();
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // Mode 0 gives ordinary values. Mode 1 scales by powers of two from -30 to 29, so small terms
    // vanish beside large ones unless the additions are in the same order. Mode 2 draws whole
    // numbers from -2 to 2, which brings zeros and ties.
    const auto value = [&](int mode) {
        switch (mode) {
            case 0: return unit(gen) * 300.0f;
            case 1: return std::ldexp(unit(gen), int(gen() % 60) - 30);
            default: return float(int(gen() % 5) - 2);
        }
    };
    for (int mode = 0; mode < 3; ++mode) {
        for (int64_t blocks : {0, 1, 3, 4, 5, 9}) {
            for (int32_t width : {0, 1, 7, 8, 16, 33}) {
                for (int32_t npoints : {1, 2, 3}) {
                    // A block is eight rows stored together, hence width * 8 values for a block
                    // and 8 squares.
                    std::vector<float> table(size_t(blocks * width * 8)),
                        row_sq(size_t(blocks * 8)), points(size_t(npoints * width)),
                        point_sq(static_cast<size_t>(npoints));
                    // The squares are random too, not the true norms of the rows and points. A
                    // kernel must use the ones it is passed, and a result may well be negative.
                    for (auto* v : {&table, &row_sq, &points, &point_sq})
                        for (float& x : *v) x = value(mode);
                    // Three more entries than a point has results: with 4 blocks, 32 results and a
                    // stride of 35.
                    const int64_t stride = blocks * 8 + 3;
                    // The gaps start as -7 in both vectors and are compared with the rest, so a
                    // level that alone writes past a point's results fails.
                    std::vector<float> want(size_t(npoints * stride), -7.0f), got(want);
                    scalar.blocked_sq_distances(table.data(), row_sq.data(), blocks, width,
                                                points.data(), point_sq.data(), npoints, stride,
                                                want.data());
                    level->blocked_sq_distances(table.data(), row_sq.data(), blocks, width,
                                                points.data(), point_sq.data(), npoints, stride,
                                                got.data());
                    expect_same_bits(
                        want, got,
                        std::string(level->name) + " blocked width " + std::to_string(width));
                }
            }
        }
    }
}

TEST_P(KernelLevel, MaskRowsAreTheNonZeroBytesInOrder) {
    const KernelTable* level = GetParam();
    std::mt19937 gen(11);
    for (int64_t count : {0, 1, 5, 63, 64, 65, 255, 256, 257, 300, 511, 512, 513, 1000, 4096}) {
        // 0 gives an empty mask and 1000 a full one, since a remainder of 1000 is at most 999. The
        // values between go from long empty runs to half full.
        for (uint32_t per_mille : {0u, 1u, 10u, 100u, 500u, 1000u}) {
            std::vector<uint8_t> mask(static_cast<size_t>(count));
            // Set entries are anywhere from 1 to 255, so a kernel that tested only the low or the
            // high bit of a byte would lose rows.
            for (auto& m : mask) m = gen() % 1000 < per_mille ? uint8_t(1 + gen() % 255) : 0;
            // The id of the mask's first byte, added to a position to give a row: with first =
            // 100, the mask 0, 5, 1 gives 101 and 102.
            const int32_t first = int32_t(gen() % 100000);
            std::vector<int32_t> want;
            for (int64_t p = 0; p < count; ++p)
                if (mask[size_t(p)]) want.push_back(first + int32_t(p));
            // A level may store a whole vector of ids and then advance by the number that were
            // set, so the buffer must have kRowsSlack entries beyond the count. Without them such
            // a store would run past its end.
            std::vector<int32_t> got(size_t(count + tavrin_l2::kernels::kRowsSlack));
            // The kernel writes into the buffer and returns the number of rows found; the resize
            // then cuts off the slack, so the vectors can be compared whole.
            got.resize(size_t(level->nonzero_rows(mask.data(), first, count, got.data())));
            ASSERT_EQ(want, got) << level->name << " count " << count << " per mille " << per_mille;
        }
    }
}

// Takes the available tables, the scalar one among them, so the byte kernels of the scalar table
// are checked against its float kernels as well.
INSTANTIATE_TEST_SUITE_P(EveryLevel, KernelLevel,
                         ::testing::ValuesIn(tavrin_l2::kernels::available_tables()),
                         [](const ::testing::TestParamInfo<const KernelTable*>& info) {
                             // Ends the test name with the level, so one level can be picked with
                             // a filter.
                             return std::string(info.param->name);
                         });

// Every level the library has is tested where the CPU runs it; elsewhere it shows as
// skipped with what it needs, so a run on a smaller machine says what it left out.
class NamedLevel : public ::testing::TestWithParam<tavrin_l2::SimdLevelSupport> {};

TEST_P(NamedLevel, IsComparedHereOrSkippedWithWhatItNeeds) {
    const auto& level = GetParam();
    // Skipping is not failing: the run still passes, but the report names the level and what the
    // CPU lacks.
    if (!level.runs_here)
        GTEST_SKIP() << level.name << " does not run on this CPU: it needs " << level.needs;
    const auto tables = tavrin_l2::kernels::available_tables();
    // Compares by name, since the support list and the kernel tables are separate lists. A level
    // that runs here but is missing from the tables would otherwise go untested without a sign.
    EXPECT_TRUE(std::any_of(tables.begin(), tables.end(),
                            [&](const KernelTable* t) { return level.name == t->name; }))
        << level.name << " runs here but is not among the levels the kernel tests compare";
}

// Uses the support list, which also holds levels this CPU cannot run; the available tables would
// leave those out and there would be nothing to skip.
INSTANTIATE_TEST_SUITE_P(EveryNamedLevel, NamedLevel,
                         ::testing::ValuesIn(tavrin_l2::simd_level_support()),
                         [](const ::testing::TestParamInfo<tavrin_l2::SimdLevelSupport>& info) {
                             return info.param.name;
                         });
