#include "count_points.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "pair_order.hpp"
#include "value_buckets.hpp"

namespace tavrin_l2::detail {
namespace {

// Up to this many values are sorted for their points; more are spread over buckets.
constexpr int64_t kSortedPoints = 256;

// Ranks of the points: every rank at first, then each about 2^(1/4) times the last, so
// a count read off a point is at most about a fifth above the true one.
std::vector<int64_t> point_ranks(int64_t below) {
    std::vector<int64_t> ranks;
    for (double r = 0.0; int64_t(r) < below; r = std::max(r + 1.0, r * 1.189207115002721))
        if (ranks.empty() || int64_t(r) != ranks.back()) ranks.push_back(int64_t(r));
    return ranks;
}

void add_point(CountPoints& out, float bound, int64_t count) {
    out.bounds.push_back(bound);
    out.counts.push_back(int32_t(std::min<int64_t>(count, INT32_MAX)));
}

// Lower points at about this many evenly spaced ranks of the keys: a coordinator reads
// them near the top, where a count in steps of a fifth would say too little.
constexpr int64_t kLowerPoints = 64;

// The lower points and the floor of `keys` (see CountPoints).
void add_lower_points(CountPoints& out, const std::vector<uint64_t>& keys, double key_margin) {
    std::vector<float> values;
    values.reserve(keys.size());
    float lo = INFINITY, hi = -INFINITY;
    bool all_finite = true;
    for (uint64_t key : keys) {
        const float v = key_value(key);
        if (!std::isfinite(v)) {
            all_finite = false;
            continue;
        }
        values.push_back(v);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // A row outside the keys has an exact pair above every key's, so an exact bound of
    // at least any key's, which is at least the key's value less the margin.
    out.floor = !keys.empty() && all_finite ? bound_below(hi, key_margin) : -INFINITY;
    const int64_t size = int64_t(values.size());
    if (size == 0) return;
    std::vector<int64_t> ranks;
    for (int64_t j = 1; j <= kLowerPoints; ++j) {
        const int64_t r = (size * j + kLowerPoints - 1) / kLowerPoints - 1;
        if (ranks.empty() || r != ranks.back()) ranks.push_back(r);
    }
    // Each of the `end` rows whose value is at most v has an exact bound below
    // bound_above(v, margin).
    const auto point = [&](float v, int64_t end) {
        out.lower_bounds.push_back(bound_above(v, key_margin));
        out.lower_counts.push_back(int32_t(std::min<int64_t>(end, INT32_MAX)));
    };
    const ValueBuckets spread = ValueBuckets::over(lo, hi, size / 4);
    if (size <= kSortedPoints || spread.count == 1) {
        std::sort(values.begin(), values.end());
        for (int64_t r : ranks) point(values[size_t(r)], r + 1);
        return;
    }
    std::vector<int64_t> in_bucket(size_t(spread.count), 0);
    std::vector<float> most(size_t(spread.count), -INFINITY);
    for (float v : values) {
        const int64_t b = spread.of(v);
        ++in_bucket[size_t(b)];
        most[size_t(b)] = std::max(most[size_t(b)], v);
    }
    int64_t end = 0;
    size_t next = 0;
    for (int64_t b = 0; b < spread.count && next < ranks.size(); ++b) {
        end += in_bucket[size_t(b)];
        if (ranks[next] < end) {
            point(most[size_t(b)], end);
            while (next < ranks.size() && ranks[next] < end) ++next;
        }
    }
}

}  // namespace

float bound_above(float value, double margin) {
    if (!std::isfinite(value)) return value;
    if (margin == 0.0) return std::nextafter(value, INFINITY);
    const double d = double(value) + margin;  // within 2^-53 |d| of the real sum
    const double safe = d + std::fabs(d) * 0x1p-52;
    float u = float(d);
    while (double(u) <= safe) u = std::nextafter(u, INFINITY);
    return u;
}

float bound_below(float value, double margin) {
    if (!std::isfinite(value)) return value;  // +inf says nothing more; -inf, NaN hold none
    if (margin == 0.0) return std::nextafter(value, -INFINITY);
    const double d = double(value) - margin;  // within 2^-53 |d| of the real difference
    const double safe = d - std::fabs(d) * 0x1p-52;
    float u = float(d);
    while (double(u) >= safe) u = std::nextafter(u, -INFINITY);
    return u;
}

CountPoints count_points(const std::vector<uint64_t>& keys, double key_margin, float key_limit,
                         int64_t every_row) {
    CountPoints out;
    // A row whose exact bound is at most bound_below(v, margin) has a key value below v,
    // so it is among the keys below v. A row outside the keys is counted too, unless
    // the count reaches the keys' number: each key's row has a smaller exact pair than
    // it, so all of them would be below v.
    std::vector<float> under;
    float lo = INFINITY, hi = -INFINITY;
    for (uint64_t key : keys) {
        const float v = key_value(key);
        if (!(v <= key_limit)) continue;
        under.push_back(v);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    const int64_t size = int64_t(keys.size()), kept = int64_t(under.size());
    const auto point = [&](float v, int64_t below) {
        add_point(out, bound_below(v, key_margin), below);
    };
    const std::vector<int64_t> ranks = point_ranks(kept);
    const ValueBuckets spread = ValueBuckets::over(lo, hi, kept / 4);
    if (kept <= kSortedPoints || spread.count == 1) {
        // The value at rank r has at most r values below it.
        std::sort(under.begin(), under.end());
        for (int64_t r : ranks) point(under[size_t(r)], r);
    } else {
        // A sort would cost as much as a good part of the walk. In buckets of value, the
        // least value of a bucket has exactly the values of the buckets before it below
        // it: one point at the bucket that holds each wanted rank.
        std::vector<int64_t> in_bucket(size_t(spread.count), 0);
        std::vector<float> least(size_t(spread.count), INFINITY);
        for (float v : under) {
            const int64_t b = spread.of(v);
            ++in_bucket[size_t(b)];
            least[size_t(b)] = std::min(least[size_t(b)], v);
        }
        int64_t below = 0;
        size_t next = 0;
        for (int64_t b = 0; b < spread.count && next < ranks.size(); ++b) {
            const int64_t end = below + in_bucket[size_t(b)];
            if (ranks[next] < end) {
                point(least[size_t(b)], below);
                while (next < ranks.size() && ranks[next] < end) ++next;
            }
            below = end;
        }
    }
    if (key_limit < INFINITY && (kept < size || every_row >= 0))
        point(std::nextafter(key_limit, INFINITY), kept);
    if (every_row >= 0) add_point(out, INFINITY, every_row);
    add_lower_points(out, keys, key_margin);
    if (every_row >= 0) out.floor = INFINITY;
    return out;
}

CountPoints every_row_point(int64_t rows) {
    CountPoints out;
    add_point(out, INFINITY, rows);
    out.floor = INFINITY;
    return out;
}

}  // namespace tavrin_l2::detail
