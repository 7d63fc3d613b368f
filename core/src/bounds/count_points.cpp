#include "bounds/count_points.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>

#include "common/pair_order.hpp"
#include "common/value_buckets.hpp"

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

// Exact counts of values over buckets of value (lo .. hi their range), with each
// bucket's least and greatest value: a linear-time stand-in for sorting them, since
// only the values at a few ranks are wanted.
class Spread {
public:
    Spread(const std::vector<float>& values, float lo, float hi)
        : grid_(ValueBuckets::over(lo, hi, int64_t(values.size()) / 4)),
          in_bucket_(size_t(grid_.count), 0),
          least_(size_t(grid_.count), INFINITY),
          most_(size_t(grid_.count), -INFINITY) {
        // Four far-apart runs of the values at a time: neighbouring keys often share a
        // bucket (the walk spreads them by value), and a single run would wait on each
        // bucket's last update before the next.
        const size_t size = values.size(), quarter = size / 4;
        for (size_t i = 0; i < quarter; ++i) {
            add(values[i]);
            add(values[i + quarter]);
            add(values[i + 2 * quarter]);
            add(values[i + 3 * quarter]);
        }
        for (size_t i = 4 * quarter; i < size; ++i) add(values[i]);
    }

    // Calls at(least, most, below, through) for the bucket holding each wanted rank
    // (ranks ascending, below the values' number), once a bucket: `below` values lie
    // under `least` and `through` values are at most `most`.
    template <typename At>
    void at_ranks(const std::vector<int64_t>& ranks, At at) const {
        int64_t below = 0;
        size_t next = 0;
        for (int64_t b = 0; b < grid_.count && next < ranks.size(); ++b) {
            const int64_t through = below + in_bucket_[size_t(b)];
            if (ranks[next] < through) {
                at(least_[size_t(b)], most_[size_t(b)], below, through);
                while (next < ranks.size() && ranks[next] < through) ++next;
            }
            below = through;
        }
    }

private:
    void add(float v) {
        const size_t b = size_t(grid_.of(v));
        ++in_bucket_[b];
        least_[b] = std::min(least_[b], v);
        most_[b] = std::max(most_[b], v);
    }

    ValueBuckets grid_;
    std::vector<int64_t> in_bucket_;
    std::vector<float> least_, most_;
};

// The same calls for few values, or values without a range to spread over: sorted,
// each rank is one value.
template <typename At>
void at_sorted_ranks(std::vector<float>& values, const std::vector<int64_t>& ranks, At at) {
    std::sort(values.begin(), values.end());
    for (int64_t r : ranks) at(values[size_t(r)], values[size_t(r)], r, r + 1);
}

template <typename At>
void at_ranks(std::vector<float>& values, float lo, float hi, const std::vector<int64_t>& ranks,
              At at) {
    if (int64_t(values.size()) <= kSortedPoints || ValueBuckets::over(lo, hi, 2).count == 1)
        at_sorted_ranks(values, ranks, at);
    else
        Spread(values, lo, hi).at_ranks(ranks, at);
}

// The `count` values of `values` at most `limit`, in their order.
std::vector<float> at_most(const std::vector<float>& values, float limit, int64_t count) {
    std::vector<float> under;
    under.reserve(size_t(count));
    for (float v : values)
        if (v <= limit) under.push_back(v);
    return under;
}

// The point (bound, count) of a value `least` with `below` key values under it.
void add_count_point(CountPoints& out, float least, int64_t below, double key_margin) {
    add_point(out, bound_below(least, key_margin), below);
}

// The lower point of a value `most` with `through` key values at most it.
void add_lower_point(CountPoints& out, float most, int64_t through, double key_margin) {
    out.lower_bounds.push_back(bound_above(most, key_margin));
    out.lower_counts.push_back(int32_t(std::min<int64_t>(through, INT32_MAX)));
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
        add_lower_point(out, most, through, key_margin);
    });
}

// Points and lower points of keys whose values are all finite, from one spread of all
// of them rather than one of the values at most key_limit and another of all. A
// bucket holding a rank below `kept` (the number of values at most key_limit) has its
// least value at most the limit, and exactly the values of the buckets before it lie
// below that least value, so its point holds as one from the values under the limit
// alone would. The lower points and the floor are those of add_lower_points.
void add_finite_points(CountPoints& out, std::vector<float>& values, float lo, float hi,
                       float key_limit, int64_t kept, double key_margin) {
    const int64_t size = int64_t(values.size());
    out.floor = bound_below(hi, key_margin);
    const auto count_point = [&](float least, float, int64_t below, int64_t) {
        add_count_point(out, least, below, key_margin);
    };
    const auto lower_point = [&](float, float most, int64_t, int64_t through) {
        add_lower_point(out, most, through, key_margin);
    };
    if (size <= kSortedPoints || ValueBuckets::over(lo, hi, 2).count == 1) {
        at_sorted_ranks(values, point_ranks(kept), count_point);
        at_sorted_ranks(values, even_ranks(size), lower_point);
        return;
    }
    if (kept <= kSortedPoints) {
        // Few values under the limit: sorted, each gets a point of its own.
        std::vector<float> under = at_most(values, key_limit, kept);
        at_sorted_ranks(under, point_ranks(kept), count_point);
    }
    const Spread spread(values, lo, hi);
    if (kept > kSortedPoints) spread.at_ranks(point_ranks(kept), count_point);
    spread.at_ranks(even_ranks(size), lower_point);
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
    const int64_t size = int64_t(keys.size());
    std::vector<float> values(keys.size());
    int64_t kept = 0;
    bool all_finite = true;
    for (size_t i = 0; i < keys.size(); ++i) {
        const float v = key_value(keys[i]);
        values[i] = v;
        kept += v <= key_limit;
        all_finite &= std::isfinite(v);
    }
    if (all_finite && size > 0) {
        // The common case, in one spread of the values for both kinds of point.
        float lo, hi;
        value_range(size, [&](int64_t i) { return values[size_t(i)]; }, lo, hi);
        add_finite_points(out, values, lo, hi, key_limit, kept, key_margin);
    } else {
        // A value that is not finite (a key of a filter that broke down): the values
        // under the limit, -inf among them, are spread on their own.
        std::vector<float> under = at_most(values, key_limit, kept);
        float lo, hi;
        value_range(kept, [&](int64_t i) { return under[size_t(i)]; }, lo, hi);
        at_ranks(under, lo, hi, point_ranks(kept), [&](float least, float, int64_t below, int64_t) {
            add_count_point(out, least, below, key_margin);
        });
        add_lower_points(out, keys, key_margin);
    }
    if (key_limit < INFINITY && (kept < size || every_row >= 0))
        add_point(out, bound_below(std::nextafter(key_limit, INFINITY), key_margin), kept);
    if (every_row >= 0) add_point(out, INFINITY, every_row);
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
