// Buckets of equal ranges of float value: a linear-time stand-in for sorting values
// when only their rough order matters. of() is monotone in the value (each float
// operation rounds monotonically), so every value of a bucket is at most each value of
// a later bucket; NaN goes to the last bucket.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavrin_l2::detail {

// The least and the greatest of value(i) for i < count, NaN left out (+inf and -inf
// when none is left): the range ValueBuckets::over spreads. Four running pairs: one
// would wait on each compare before the next. std::min and std::max keep their first
// argument against a NaN.
template <typename Value>
inline void value_range(int64_t count, Value value, float& lo, float& hi) {
    float l[4] = {INFINITY, INFINITY, INFINITY, INFINITY};
    float h[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
    int64_t i = 0;
    for (; i + 4 <= count; i += 4)
        for (int j = 0; j < 4; ++j) {
            const float v = value(i + j);
            l[j] = std::min(l[j], v);
            h[j] = std::max(h[j], v);
        }
    for (; i < count; ++i) {
        const float v = value(i);
        l[0] = std::min(l[0], v);
        h[0] = std::max(h[0], v);
    }
    lo = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
    hi = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
}

struct ValueBuckets {
    float lo = 0.0f;
    float scale = 0.0f;
    int64_t count = 1;

    // About `wanted` buckets (at least 1, at most 4096) over values lo .. hi; one bucket
    // when the range is empty or not finite.
    static ValueBuckets over(float lo, float hi, int64_t wanted) {
        ValueBuckets b;
        if (!(lo < hi && hi - lo < INFINITY)) return b;
        b.lo = lo;
        b.count = std::clamp<int64_t>(wanted, 1, 4096);
        b.scale = float(b.count) / (hi - lo);
        return b;
    }

    int64_t of(float value) const {
        const float v = (value - lo) * scale;
        return v < float(count - 1) ? int64_t(v) : count - 1;
    }
};

}  // namespace tavrin_l2::detail
