/*
 * Checks how rows become codes, norms and residual norms. The quantiser is tested alone at its
 * rounding and saturation edges, then whole builds are compared bit for bit with the plain
 * reference model. The remaining tests build small indexes whose correct contents follow from the
 * input, such as an empty database, an all-zero row or a basis with no directions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "index/encode.hpp"
#include "reference_model.hpp"

using tavrin_l2::Config;
using tavrin_l2::TavrinL2;
using tavrin_l2::detail::quantise;

namespace {

// The length comes from b, so the array at a must hold at least that many elements. An empty b
// passes before a is read, which covers builds without directions.
template <typename T>
bool same_bits(const T* a, const std::vector<T>& b) {
    return b.empty() || std::memcmp(a, b.data(), b.size() * sizeof(T)) == 0;
}

}  // namespace

TEST(Quantise, RoundsByAddingHalfThenTruncatingAndSaturates) {
    struct Case {
        float y, s;
        int expected;
    };
    const float below_half = 0x1.fffffep-2f;  // 0.49999997
    // Half is added away from zero and the fraction dropped: 1.49 becomes 1.99 and gives 1, while
    // -127.5 becomes -128 exactly. 3000 / 1e-10 is 3e13, and converting such a float to int32 is
    // undefined in C++, so the limits must apply before the conversion.
    const Case cases[] = {
        {below_half, 1.0f, 1},  // q + 0.5 rounds to 1.0
        {-below_half, 1.0f, -1},  {0.5f * 3.0f, 3.0f, 1},    {-0.5f * 3.0f, 3.0f, -1},
        {-0.0f, 1.0f, 0},         {0.0f, 1e-10f, 0},         {1.49f, 1.0f, 1},
        {-1.49f, 1.0f, -1},       {126.49f, 1.0f, 126},      {126.5f, 1.0f, 127},
        {-127.49f, 1.0f, -127},   {-127.5f, 1.0f, -128},     {1e9f, 1.0f, 127},
        {-1e9f, 1.0f, -128},      {126.5e-10f, 1e-10f, 127}, {-127.5e-10f, 1e-10f, -128},
        {3000.0f, 1e-10f, 127},  // quotient far beyond the int32 range
        {-3000.0f, 1e-10f, -128},
    };
    for (const Case& c : cases) EXPECT_EQ(quantise(c.y, c.s), c.expected) << c.y << " / " << c.s;
}

TEST(Encode, MatchesThePlainModelBitForBit) {
    struct Case {
        int32_t n, dim, r, seed;
    };
    // The small cases cover more directions than dimensions (9 for 5), no directions, a single
    // dimension and no dimensions at all.
    for (const Case c : {Case{1500, 24, 16, 42}, Case{300, 5, 9, 3}, Case{200, 16, 0, 1},
                         Case{257, 1, 1, 0}, Case{100, 0, 4, 9}}) {
        Config cfg;
        cfg.dim = c.dim;
        cfg.stage1_dim = c.r;
        cfg.seed = c.seed;
        const auto db = reference::clustered_db(c.n, std::max(c.dim, 1), 5);
        TavrinL2 index(cfg);
        index.build(db.data(), c.n);
        const auto model = reference::encode(db, c.n, cfg);
        SCOPED_TRACE(testing::Message() << c.n << "x" << c.dim << " r=" << c.r);
        EXPECT_TRUE(same_bits(index.proj(), model.proj));
        EXPECT_TRUE(same_bits(index.scales(), model.scales));
        EXPECT_TRUE(same_bits(index.norms(), model.norms));
        EXPECT_TRUE(same_bits(index.resid_norms(), model.resid_norms));
        EXPECT_TRUE(same_bits(index.codes(), model.codes));
    }
}

TEST(Encode, EmptyDatabaseHasMinimalSteps) {
    TavrinL2 index{Config{}};
    index.build(nullptr, 0);
    ASSERT_TRUE(index.built());
    for (int j = 0; j < 64; ++j) EXPECT_EQ(index.scales()[j], 1e-10f);
}

TEST(Encode, WholeSampleCodesStayWithin121) {
    Config cfg;
    cfg.dim = 32;
    const auto db = reference::clustered_db(2000, 32, 11);
    TavrinL2 index(cfg);
    index.build(db.data(), 2000);
    // 2,000 rows all fit in the sample that sets the steps. Keeping their codes within 121 leaves
    // 127 and -128 to rows outside the sample.
    for (int64_t p = 0; p < 2000 * 64; ++p) {
        ASSERT_LE(index.codes()[p], 121);
        ASSERT_GE(index.codes()[p], -121);
    }
}

TEST(Encode, ZeroRowHasZeroNormCodesAndResidual) {
    Config cfg;
    cfg.dim = 8;
    cfg.stage1_dim = 4;
    std::vector<uint8_t> db = {0, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2};
    TavrinL2 index(cfg);
    index.build(db.data(), 2);
    EXPECT_EQ(index.norms()[0], 0.0f);
    EXPECT_EQ(index.resid_norms()[0], 0.0f);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(index.codes()[j], 0);
}

TEST(Encode, WithoutDirectionsTheResidualIsTheNorm) {
    Config cfg;
    cfg.dim = 3;
    cfg.stage1_dim = 0;
    // The rows have whole-number lengths, sqrt(9 + 16) = 5 and sqrt(1 + 4 + 4) = 3, so exact
    // comparison is fair.
    std::vector<uint8_t> db = {3, 4, 0, 1, 2, 2};
    TavrinL2 index(cfg);
    index.build(db.data(), 2);
    EXPECT_EQ(index.norms()[0], 5.0f);
    EXPECT_EQ(index.resid_norms()[0], 5.0f);
    EXPECT_EQ(index.resid_norms()[1], 3.0f);
}

TEST(Encode, ResidualNormIsNeverNaN) {
    Config cfg;
    cfg.dim = 64;
    cfg.stage1_dim = 64;  // a complete basis: the residual is pure rounding
    const auto db = reference::clustered_db(500, 64, 2);
    TavrinL2 index(cfg);
    index.build(db.data(), 500);
    // Rounding can push a squared residual near zero below it, and the root of a negative number
    // is NaN. Finding some exact zeros shows that the data reaches this edge.
    int zero = 0;
    for (int i = 0; i < 500; ++i) {
        ASSERT_FALSE(std::isnan(index.resid_norms()[i]));
        zero += index.resid_norms()[i] == 0.0f;
    }
    EXPECT_GT(zero, 0);
}
