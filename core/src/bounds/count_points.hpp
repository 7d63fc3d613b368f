// How many of a shard's rows have a lower bound at most some value: what a coordinator
// needs to check that a shard's nearest rows belong to the whole database's k1
// candidates without seeing the candidates (docs/distributed.md, "Answers").
//
// A point (bound, count) says: every row of the shard whose exact lower bound is at most
// `bound` is among `count` rows. The points come from the keys the re-rank walked,
// whose values are the rows' exact bounds up to a margin, so they cost one spread of
// the keys by value, which the lower points share, and nothing else.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace tavrin_l2::detail {

struct CountPoints {
    std::vector<float> bounds;
    std::vector<int32_t> counts;
    // Lower points: at least lower_counts[i] rows of the shard have an exact bound
    // below lower_bounds[i]. Every row of the shard outside the keys has an exact bound
    // of at least `floor` (+inf: the keys are every row; -inf: nothing is known).
    std::vector<float> lower_bounds;
    std::vector<int32_t> lower_counts;
    float floor = -INFINITY;
};

// Points from `keys`: (value, row) keys of the rows with the smallest exact (bound,
// row) pairs of the shard (or of every row whose value is at most some cut), each
// value within key_margin of the row's exact bound. The lower points and the floor
// come from every key.
// Only keys with a value at most key_limit get points of their own; past them one
// point says how many there are. every_row >= 0 says the keys are all of the shard's every_row rows
// (a last point then counts them all); otherwise only points counting fewer rows than
// the keys are given, since rows outside the keys might share their bounds.
CountPoints count_points(const std::vector<uint64_t>& keys, double key_margin, float key_limit,
                         int64_t every_row);

// The point that says nothing but the shard's size: every row has a bound of at most
// +inf, and there are `rows` of them.
CountPoints every_row_point(int64_t rows);

// The largest float below value - margin in real arithmetic, and the smallest float
// above value + margin.
float bound_below(float value, double margin);
float bound_above(float value, double margin);

}  // namespace tavrin_l2::detail
