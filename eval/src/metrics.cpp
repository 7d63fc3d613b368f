// Ranking metrics. Both run in the caller's hot benchmark loop, so they allocate
// nothing: membership is a plain scan of the relevant list, which is short (k ids).
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tavrin_l2/eval.hpp"

namespace tavrin_l2 {

namespace {

// Linear scan that stops at the first match; gt_set may be unsorted and repeat ids.
bool contains(const std::vector<int32_t>& gt_set, int32_t value) {
    for (const int32_t g : gt_set) {
        if (g == value) return true;
    }
    return false;
}

}  // namespace

double recall_at_k(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set,
                   int32_t k) {
    // Every entry of result counts, repeats included: the caller decides how long
    // result is, and a result longer than k can legitimately score above 1.
    std::size_t hits = 0;
    for (const int32_t id : result) {
        if (contains(gt_set, id)) ++hits;
    }
    const int32_t divisor = k > 0 ? k : 1;
    return static_cast<double>(hits) / static_cast<double>(divisor);
}

double ndcg_at_k(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set,
                 int32_t k) {
    if (k <= 0) return 0.0;

    // 64-bit positions: k + 1 overflows int32 when k is INT32_MAX.
    const std::size_t limit = static_cast<std::size_t>(k);
    double dcg = 0.0;
    for (std::size_t i = 0; i < result.size() && i < limit; ++i) {
        const double rel = contains(gt_set, result[i]) ? 1.0 : 0.0;
        const double gain = std::pow(2.0, rel) - 1.0;
        dcg += gain / std::log2(static_cast<double>(i + 2));
    }

    // The ideal ranking has k relevant items whatever gt_set holds. Its terms are
    // the very quotients the DCG adds for relevant positions, added in the same
    // order, so an all-relevant ranking divides two identical sums and gives 1.0
    // exactly rather than 1.0 +- an ulp.
    double idcg = 0.0;
    for (std::int64_t j = 2; j <= static_cast<std::int64_t>(k) + 1; ++j) {
        idcg += 1.0 / std::log2(static_cast<double>(j));
    }

    return idcg > 0.0 ? dcg / idcg : 0.0;
}

}  // namespace tavrin_l2
