/*
 * Checks the random directions layer by layer: raw generator words, then uniform and normal
 * deviates, then the rows that draw_basis writes into a buffer owned by the caller. The layers are
 * compared with fixed values, the standard library or the plain reference model, so a failure can
 * be traced to the lowest layer that changed. Exact or bitwise comparison is used where two
 * computations must agree completely, and tolerances where a value is known only to a few digits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "index/basis.hpp"
#include "reference_model.hpp"

using tavrin_l2::detail::draw_basis;
using tavrin_l2::detail::Mt19937;
using tavrin_l2::detail::NormalDeviates;

namespace {

uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

std::vector<float> basis(int32_t dim, int32_t r, int32_t seed) {
    std::vector<float> p(size_t(r) * dim);
    draw_basis(dim, r, seed, p.data());
    return p;
}

}  // namespace

TEST(Generator, TenThousandthOutputOfDefaultSeedIsTheKnownValue) {
    Mt19937 g(5489);
    uint32_t last = 0;
    for (int i = 0; i < 10000; ++i) last = g.next();
    EXPECT_EQ(last, 4123659995u);
}

TEST(Generator, StreamEqualsStdMt19937ForSeveralSeeds) {
    for (uint32_t seed : {0u, 1u, 106u, 2147483648u, 4294967295u}) {
        Mt19937 mine(seed);
        std::mt19937 theirs(seed);
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(mine.next(), theirs()) << "seed " << seed;
    }
}

TEST(Generator, SeedOfDefaultConfigGivesTheKnownFirstOutputs) {
    Mt19937 g(42u + 64u);
    EXPECT_EQ(g.next(), 36785518u);
    EXPECT_EQ(g.next(), 2983142362u);
}

TEST(Deviates, UniformMapsTopOutputsBelowOne) {
    struct Case {
        uint32_t w;
        uint32_t bits;
    };
    // Floats just below 2^32 are 256 apart. 4294967167 is 2^32 - 129 and rounds down, but
    // 4294967168 lies halfway and rounds to 2^32, which would map to 1.0; the largest float below
    // one is returned instead.
    const Case cases[] = {
        {0u, 0x00000000u},          {4294967167u, 0x3f7fffffu},  // rounds to 2^32 - 256
        {4294967168u, 0x3f7fffffu},                              // rounds up to 2^32: replaced
        {4294967295u, 0x3f7fffffu}, {2147483648u, 0x3f000000u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bits_of(NormalDeviates::uniform_from(c.w)), c.bits) << c.w;
}

TEST(Deviates, PolarMethodMatchesLibstdcxxNormalDistribution) {
    for (uint32_t seed : {0u, 7u, 106u, 5489u, 4294967295u}) {
        NormalDeviates mine(seed);
        std::mt19937 gen(seed);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        // Deviates are made in pairs and the second is kept for the next call, so one distribution
        // object must serve the whole loop. The odd count ends in the middle of a pair.
        for (int i = 0; i < 20001; ++i)
            ASSERT_EQ(bits_of(mine.next()), bits_of(normal(gen))) << "seed " << seed << " #" << i;
    }
}

TEST(Deviates, DefaultSeedSkipsTheFirstPairAndDeliversSecondUniformFirst) {
    // This seed's first two words, 36785518 and 2983142362, map to about -0.983 and 0.389 on the
    // range -1 to 1. Their squares add up to about 1.117, outside the unit circle, so the polar
    // method rejects them and draws again.
    NormalDeviates d(106);
    EXPECT_NEAR(d.next(), -0.0320668f, 1e-6f);
    EXPECT_NEAR(d.next(), 0.613893f, 1e-6f);
}

TEST(Basis, DefaultBasisStartsWithTheKnownValues) {
    const auto p = basis(128, 64, 42);
    EXPECT_NEAR(p[0], -0.00282893f, 5e-9f);
    EXPECT_NEAR(p[1], 0.0541575f, 5e-8f);
    EXPECT_NEAR(p[128], -0.0581729f, 5e-8f);
}

TEST(Basis, DefaultBasisIsOrthonormal) {
    const auto p = basis(128, 64, 42);
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j <= i; ++j) {
            double dot = 0;
            for (int t = 0; t < 128; ++t) dot += double(p[i * 128 + t]) * p[j * 128 + t];
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-6) << i << "," << j;
        }
}

TEST(Basis, EqualsThePlainModelBitForBit) {
    struct Case {
        int32_t dim, r, seed;
    };
    for (const Case c : {Case{128, 64, 42}, Case{7, 3, -5}, Case{5, 9, 1}, Case{1, 1, 0}}) {
        const auto mine = basis(c.dim, c.r, c.seed);
        const auto model = reference::basis(c.dim, c.r, c.seed);
        ASSERT_EQ(0, std::memcmp(mine.data(), model.data(), mine.size() * 4))
            << c.dim << "x" << c.r << " seed " << c.seed;
    }
}

TEST(Basis, SeedIsTheWrappedSumOfSeedAndRows) {
    // 42 + 64 and 43 + 63 both seed the generator with 106, and rows are drawn in order, so the
    // smaller basis equals the first 63 rows of the larger. 42 + 32 gives another stream.
    const auto def = basis(128, 64, 42);
    const auto shifted = basis(128, 63, 43);
    EXPECT_EQ(0, std::memcmp(def.data(), shifted.data(), shifted.size() * 4));
    const auto half = basis(128, 32, 42);
    EXPECT_NE(0, std::memcmp(def.data(), half.data(), half.size() * 4));

    struct Case {
        int32_t seed, r;
        uint32_t generator_seed;
    };
    for (const Case c :
         {Case{-64, 64, 0u}, Case{-65, 64, 4294967295u}, Case{2147483647, 1, 2147483648u}}) {
        const int32_t dim = 6;
        const auto p = basis(dim, c.r, c.seed);
        std::mt19937 gen(c.generator_seed);
        std::normal_distribution<float> normal;
        std::vector<float> row(dim);
        // The first row has no earlier row to be made orthogonal to, so it is the deviates divided
        // by their length. The sum stays in float and in index order because the check below
        // demands equality.
        float s = 0.0f;
        for (auto& v : row) {
            v = normal(gen);
            s += v * v;
        }
        EXPECT_EQ(p[0], row[0] / std::sqrt(s)) << c.seed << "+" << c.r;
    }
}

TEST(Basis, DegenerateSizesWriteNothing) {
    std::vector<float> p(4, 7.0f);
    draw_basis(0, 4, 42, p.data());
    draw_basis(4, 0, 42, p.data());
    draw_basis(-3, 2, 42, p.data());
    for (float v : p) EXPECT_EQ(v, 7.0f);
}

TEST(Basis, RowsBeyondDimAreUnitResiduesOrLeftAlone) {
    const auto p = basis(2, 4, 42);
    for (int i = 0; i < 4; ++i) {
        // Two dimensions hold only two independent directions, so rows 2 and 3 are rounding
        // residue. Each is either scaled to unit length or, when no longer than 1e-10, left
        // unscaled.
        const float s = p[2 * i] * p[2 * i] + p[2 * i + 1] * p[2 * i + 1];
        EXPECT_TRUE(std::fabs(s - 1.0f) < 1e-5f || std::sqrt(s) <= 1e-10f) << i;
    }
}
