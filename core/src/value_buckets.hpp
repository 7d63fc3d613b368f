// Buckets of equal ranges of float value: a linear-time stand-in for sorting values
// when only their rough order matters. of() is monotone in the value (each float
// operation rounds monotonically), so every value of a bucket is at most each value of
// a later bucket; NaN goes to the last bucket.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavrin_l2::detail {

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
