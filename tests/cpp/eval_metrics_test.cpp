// Ranking metrics: recall_at_k counts every entry of the result against an
// uncut relevant list; ndcg_at_k looks at k positions and always normalises by
// the ideal DCG of k relevant items.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "tavrin_l2/eval.hpp"

namespace {

using tavrin_l2::ndcg_at_k;
using tavrin_l2::recall_at_k;
using Ids = std::vector<int32_t>;

// Discount of zero-based position i.
double disc(int i) { return 1.0 / std::log2(static_cast<double>(i + 2)); }

struct MetricCase {
    std::string name;
    Ids result;
    Ids gt_set;
    int32_t k;
    double expected;
};

std::ostream& operator<<(std::ostream& os, const MetricCase& c) { return os << c.name; }

std::string case_name(const testing::TestParamInfo<MetricCase>& info) { return info.param.name; }

// --- recall_at_k -------------------------------------------------------------

class RecallAtK : public testing::TestWithParam<MetricCase> {};

TEST_P(RecallAtK, MatchesExpected) {
    const MetricCase& c = GetParam();
    // Every expected value here is a small integer or a ratio with a power-of-two
    // divisor, so exact comparison is right.
    EXPECT_EQ(recall_at_k(c.result, c.gt_set, c.k), c.expected);
}

constexpr int32_t kMaxK = std::numeric_limits<int32_t>::max();

// One case a line: the table reads as a table.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, RecallAtK,
    testing::Values(
        MetricCase{"empty_result", {}, {1, 2, 3}, 3, 0.0},
        MetricCase{"empty_gt_set", {1, 2, 3}, {}, 3, 0.0},
        MetricCase{"both_empty", {}, {}, 5, 0.0},
        MetricCase{"all_found_unsorted_gt", {1, 2, 3}, {3, 1}, 2, 1.0},
        MetricCase{"k_larger_than_hits", {1, 2, 3}, {3, 1}, 4, 0.5},
        MetricCase{"half_found", {1, 9, 2, 8}, {1, 2, 3, 4}, 4, 0.5},
        MetricCase{"none_found", {7, 8}, {1, 2}, 2, 0.0},
        MetricCase{"repeated_entry_counts_twice", {5, 5}, {5}, 1, 2.0},
        MetricCase{"result_not_cut_to_k", {1, 2, 3, 4}, {1, 2, 3, 4}, 2, 2.0},
        MetricCase{"gt_set_not_cut_to_k", {4}, {1, 2, 3, 4}, 1, 1.0},
        MetricCase{"duplicates_in_gt_set_count_once", {5}, {5, 5, 5}, 1, 1.0},
        MetricCase{"k_zero_divides_by_one", {1, 2}, {1, 2}, 0, 2.0},
        MetricCase{"k_negative_divides_by_one", {1, 2}, {1, 2}, -3, 2.0},
        MetricCase{"k_int_min_divides_by_one", {1}, {1}, std::numeric_limits<int32_t>::min(),
                   1.0},
        MetricCase{"negative_ids", {-1, -2, 0}, {0, -2}, 4, 0.5},
        MetricCase{"k_int_max", {1}, {1}, kMaxK, 1.0 / static_cast<double>(kMaxK)}),
    case_name);
// clang-format on

// --- ndcg_at_k ---------------------------------------------------------------

class NdcgAtK : public testing::TestWithParam<MetricCase> {};

TEST_P(NdcgAtK, MatchesExpected) {
    const MetricCase& c = GetParam();
    EXPECT_DOUBLE_EQ(ndcg_at_k(c.result, c.gt_set, c.k), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, NdcgAtK,
    testing::Values(
        MetricCase{"k_zero", {7}, {7}, 0, 0.0},
        MetricCase{"k_negative", {7, 8}, {7, 8}, -1, 0.0},
        MetricCase{"k_int_min", {7}, {7}, std::numeric_limits<int32_t>::min(), 0.0},
        MetricCase{"empty_result", {}, {7}, 3, 0.0},
        MetricCase{"empty_gt_set", {7, 8}, {}, 2, 0.0},
        MetricCase{"single_hit_k1", {7}, {7}, 1, 1.0},
        MetricCase{"two_hits_k2", {7, 8}, {7, 8}, 2, 1.0},
        // The ideal DCG covers k positions even with one relevant item and a
        // one-entry result.
        MetricCase{"ideal_assumes_k_relevant", {7}, {7}, 2, 1.0 / (1.0 + disc(1))},
        MetricCase{"hit_in_second_place", {8, 7}, {7}, 2, disc(1) / (1.0 + disc(1))},
        MetricCase{"looks_at_k_positions_only", {7, 9}, {9}, 1, 0.0},
        MetricCase{"hit_beyond_k_ignored", {1, 2, 3, 7}, {1, 7}, 3,
                   1.0 / (1.0 + disc(1) + disc(2))},
        MetricCase{"gaps_in_ranking", {1, 0, 3, 0}, {1, 3}, 4,
                   (1.0 + disc(2)) / (1.0 + disc(1) + disc(2) + disc(3))},
        MetricCase{"repeat_counts_at_each_position", {5, 5}, {5}, 2, 1.0},
        MetricCase{"gt_larger_than_k_does_not_raise_ideal", {3}, {3, 4, 5, 6}, 1, 1.0},
        MetricCase{"negative_ids", {-4, -5}, {-5}, 2, disc(1) / (1.0 + disc(1))}),
    case_name);
// clang-format on

// The DCG terms of relevant positions and the ideal DCG's terms are the same
// quotients added in the same order, so a fully relevant top k is exactly 1.0,
// not merely within an ulp. Summing the ideal in another order would break this
// for some k.
TEST(NdcgAtKExactness, AllRelevantTopKIsExactlyOne) {
    for (int32_t k = 1; k <= 300; ++k) {
        Ids ranked(static_cast<size_t>(k) + 3);
        for (size_t i = 0; i < ranked.size(); ++i) ranked[i] = static_cast<int32_t>(i);
        Ids gt(ranked.rbegin(), ranked.rend());  // unsorted relevant list
        ASSERT_EQ(ndcg_at_k(ranked, gt, k), 1.0) << "k = " << k;
    }
}

TEST(NdcgAtKExactness, IsBoundedByOneWithoutRepeats) {
    // A partial hit set scores strictly between 0 and 1.
    const Ids ranked = {0, 1, 2, 3, 4, 5, 6, 7};
    const Ids gt = {0, 2, 4, 6};
    const double v = ndcg_at_k(ranked, gt, 8);
    EXPECT_GT(v, 0.0);
    EXPECT_LT(v, 1.0);
}

// Literal values a reader can check by hand.
TEST(NdcgAtKExactness, KnownApproximations) {
    EXPECT_NEAR(ndcg_at_k({7}, {7}, 2), 0.6131, 5e-5);
    EXPECT_NEAR(ndcg_at_k({8, 7}, {7}, 2), 0.3869, 5e-5);
}

}  // namespace
