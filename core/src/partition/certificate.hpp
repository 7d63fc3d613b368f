// What a query's distances to the centroids prove about the lists (docs/exactness.md
// §9.2): a lower bound on the distance of every row of a list, from the ball around
// its centroid that holds its rows, and from the bisector between its centroid and
// the query's nearest one (every row lies on its own centroid's side, since each row
// sits in the list of its exact nearest centroid). A list whose bound lies above an
// answer's last distance cannot change that answer.
#pragma once

#include <cstdint>
#include <vector>

#include "partition/state.hpp"
#include "search/distances.hpp"

namespace tavrin_l2::detail {

class ListBounds {
public:
    ListBounds(const IndexView& view, const PartitionedIndex::State& s, const DistanceQuery& q);

    // The float distance of the query to each centroid, as l2_sq computes it.
    const std::vector<float>& centroid_distances() const { return cd_; }
    // The first `count` lists in (centroid distance, list) order.
    std::vector<int32_t> nearest_lists(int32_t count) const;
    // The first of them.
    int32_t nearest_list() const { return nearest_; }

    // The real squared distance past which a row's float distance (the value
    // search_exact reports) is above `limit`; +inf for a limit of +inf or NaN.
    double reach(float limit) const;
    // Whether list j may hold a row whose real squared distance is at most `reach`.
    bool may_hold(int32_t j, double reach);
    // The lists of `lists` that may, in their order.
    std::vector<int32_t> that_may_hold(const std::vector<int32_t>& lists, double reach);
    // Whether any list not marked in `probed` may: the lists of `likeliest` first (the
    // nearest unprobed ones), and the answer comes at the first that does.
    bool any_may_hold(const std::vector<char>& probed, const std::vector<int32_t>& likeliest,
                      double reach);
    // A lower bound on the real distance (not squared) of every row of list j.
    double lower_bound(int32_t j);

private:
    int32_t bisector_distance(int32_t j);  // |c_i - c_j|^2, computed once
    // The ball test alone: false when the ball around c_j rules the list out.
    bool ball_may_hold(int32_t j, double reach);
    // |c_i - c_j|^2 for every list of `lists` not yet known, in one kernel call.
    void bisector_distances(const std::vector<int32_t>& lists);
    // The root of the reach last asked for, rounded up.
    double root_of(double reach);
    // The real squared distance to centroid j, bounded below and above.
    double lo(int32_t j) const;
    double hi(int32_t j) const;

    const IndexView& view_;
    const PartitionedIndex::State& s_;
    std::vector<float> cd_;
    std::vector<int32_t> between_;  // |c_i - c_j|^2, -1 until computed (empty: none yet)
    int32_t nearest_ = 0;           // i: the query's nearest centroid
    double below_, above_, tiny_;   // (cd -/+ tiny) times these bound the real distance
    double last_reach_ = -1.0, last_root_ = 0.0;
};

}  // namespace tavrin_l2::detail
