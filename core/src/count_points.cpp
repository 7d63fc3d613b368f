#include "count_points.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>

#include "pair_order.hpp"
#include "value_buckets.hpp"

namespace tavrin_l2::detail {
namespace {

// Up to this many values are sorted for their points; more are spread over buckets.
constexpr int64_t kSortedPoints = 256;

// Points at about this many evenly spaced ranks besides the geometric ones: a
// coordinator reads the counts near the k1-th bound, where steps of a fifth of the
// count would leave many rows it cannot place.
constexpr int64_t kEvenPoints = 64;

// Ranks 0 .. size - 1 at kEvenPoints even steps, ascending.
std::vector<int64_t> even_ranks(int64_t size) {
    std::vector<int64_t> ranks;
    for (int64_t j = 1; j <= kEvenPoints && size > 0; ++j) {
        const int64_t r = (size * j + kEvenPoints - 1) / kEvenPoints - 1;
        if (ranks.empty() || r != ranks.back()) ranks.push_back(r);
    }
    return ranks;
}

// Ranks of the points: every rank at first, then each about 2^(1/4) times the last, so
// a count read off a point is at most about a fifth above the true one; and the even
// ranks.
std::vector<int64_t> point_ranks(int64_t below) {
    std::vector<int64_t> ranks;
    for (double r = 0.0; int64_t(r) < below; r = std::max(r + 1.0, r * 1.189207115002721))
        if (ranks.empty() || int64_t(r) != ranks.back()) ranks.push_back(int64_t(r));
    std::vector<int64_t> even = even_ranks(below), all;
    std::set_union(ranks.begin(), ranks.end(), even.begin(), even.end(), std::back_inserter(all));
    return all;
}

void add_point(CountPoints& out, float bound, int64_t count) {
    out.bounds.push_back(bound);
    out.counts.push_back(int32_t(std::min<int64_t>(count, INT32_MAX)));
}

// Calls at(least, most, below, through) for the values around each wanted rank (ranks
// ascending, below values.size()), in order: `below` values lie under `least` and
// `through` values are at most `most`. Few values are sorted, and each rank is one
// value. A sort of more would cost as much as a good part of the walk: they are
// spread over buckets of value (lo .. hi their range), whose counts are exact, and one
// call takes the bucket that holds each wanted rank.
template <typename At>
void at_ranks(std::vector<float>& values, float lo, float hi, const std::vector<int64_t>& ranks,
              At at) {
    const int64_t size = int64_t(values.size());
    const ValueBuckets spread = ValueBuckets::over(lo, hi, size / 4);
    if (size <= kSortedPoints || spread.count == 1) {
        std::sort(values.begin(), values.end());
        for (int64_t r : ranks) at(values[size_t(r)], values[size_t(r)], r, r + 1);
        return;
    }
    std::vector<int64_t> in_bucket(size_t(spread.count), 0);
    std::vector<float> least(size_t(spread.count), INFINITY), most(size_t(spread.count), -INFINITY);
    for (float v : values) {
        const int64_t b = spread.of(v);
        ++in_bucket[size_t(b)];
        least[size_t(b)] = std::min(least[size_t(b)], v);
        most[size_t(b)] = std::max(most[size_t(b)], v);
    }
    int64_t below = 0;
    size_t next = 0;
    for (int64_t b = 0; b < spread.count && next < ranks.size(); ++b) {
        const int64_t through = below + in_bucket[size_t(b)];
        if (ranks[next] < through) {
            at(least[size_t(b)], most[size_t(b)], below, through);
            while (next < ranks.size() && ranks[next] < through) ++next;
        }
        below = through;
    }
}

// The lower points and the floor of `keys` (see CountPoints).
void add_lower_points(CountPoints& out, const std::vector<uint64_t>& keys, double key_margin) {
    std::vector<float> values;
    values.reserve(keys.size());
    bool all_finite = true;
    for (uint64_t key : keys) {
        const float v = key_value(key);
        if (!std::isfinite(v)) {
            all_finite = false;
            continue;
        }
        values.push_back(v);
    }
    float lo, hi;
    value_range(int64_t(values.size()), [&](int64_t i) { return values[size_t(i)]; }, lo, hi);
    // A row outside the keys has an exact pair above every key's, so an exact bound of
    // at least any key's, which is at least the key's value less the margin (outside a
    // start-cut set, an approximate bound above every key's value, with the same end).
    out.floor = !keys.empty() && all_finite ? bound_below(hi, key_margin) : -INFINITY;
    const int64_t size = int64_t(values.size());
    if (size == 0) return;
    // Each of the `through` rows whose value is at most `most` has an exact bound
    // below bound_above(most, margin).
    at_ranks(values, lo, hi, even_ranks(size), [&](float, float most, int64_t, int64_t through) {
        out.lower_bounds.push_back(bound_above(most, key_margin));
        out.lower_counts.push_back(int32_t(std::min<int64_t>(through, INT32_MAX)));
    });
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
    under.reserve(keys.size());
    for (uint64_t key : keys) {
        const float v = key_value(key);
        if (v <= key_limit) under.push_back(v);
    }
    float lo, hi;
    value_range(int64_t(under.size()), [&](int64_t i) { return under[size_t(i)]; }, lo, hi);
    const int64_t size = int64_t(keys.size()), kept = int64_t(under.size());
    // The value `least` has at most `below` values under it.
    at_ranks(under, lo, hi, point_ranks(kept), [&](float least, float, int64_t below, int64_t) {
        add_point(out, bound_below(least, key_margin), below);
    });
    if (key_limit < INFINITY && (kept < size || every_row >= 0))
        add_point(out, bound_below(std::nextafter(key_limit, INFINITY), key_margin), kept);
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
