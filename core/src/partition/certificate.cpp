#include "partition/certificate.hpp"

#include <algorithm>
#include <cmath>

#include "bounds/margin_arith.hpp"
#include "common/pair_order.hpp"
#include "common/select.hpp"
#include "partition/assign.hpp"

namespace tavrin_l2::detail {
namespace {

// Doubles from non-negative reals: below and above by more than any rounding of the
// few operations that made them (docs/exactness.md §1.3).
double down(double x) { return x * (1.0 - 0x1p-48); }
double up(double x) { return x * (1.0 + 0x1p-48) + 0x1p-1000; }

}  // namespace

ListBounds::ListBounds(const IndexView& view, const PartitionedIndex::State& s,
                       const DistanceQuery& q)
    : view_(view), s_(s), cd_(size_t(s.lists)) {
    const kernels::KernelTable& kt = view.kernels();
    if (q.byte_valued())
        kt.l2_sq_rows_u8(s.centroids.data(), s.lists, s.dim, q.bytes(), cd_.data());
    else
        kt.l2_sq_rows(s.centroids.data(), s.lists, s.dim, q.values(), cd_.data());
    // §9.2: the float distance is within relative * real + tiny of the real one, so
    // (cd - tiny) / (1 + relative) <= real <= (cd + tiny) / (1 - relative); the
    // reciprocals are rounded so that the products stay on their side.
    const double relative = gamma_of(double(s.dim) + 2);
    tiny_ = 2.0 * s.dim * kEta;
    below_ = down(1.0 / (1.0 + relative));
    above_ = up(1.0 / (1.0 - relative));
    for (int32_t j = 1; j < s.lists; ++j)
        if (pair_key(cd_[size_t(j)], j) < pair_key(cd_[size_t(nearest_)], nearest_)) nearest_ = j;
}

double ListBounds::lo(int32_t j) const {
    return std::max(0.0, down((double(cd_[size_t(j)]) - tiny_) * below_));
}
double ListBounds::hi(int32_t j) const { return up((double(cd_[size_t(j)]) + tiny_) * above_); }

std::vector<int32_t> ListBounds::nearest_lists(int32_t count) const {
    std::vector<uint64_t> keys(cd_.size());
    for (size_t j = 0; j < cd_.size(); ++j) keys[j] = pair_key(cd_[j], int32_t(j));
    const std::vector<uint64_t> front = sorted_front(keys.data(), int64_t(keys.size()), count);
    std::vector<int32_t> lists(front.size());
    for (size_t p = 0; p < front.size(); ++p) lists[p] = key_index(front[p]);
    return lists;
}

double ListBounds::reach(float limit) const {
    if (!(limit < INFINITY)) return INFINITY;
    return up((double(limit) + tiny_) * above_);
}

int32_t ListBounds::bisector_distance(int32_t j) {
    if (between_.empty()) between_.assign(size_t(s_.lists), -1);
    int32_t& d = between_[size_t(j)];
    if (d < 0)
        d = byte_sq_distance(s_.centroids.data() + int64_t(nearest_) * s_.dim,
                             s_.centroids.data() + int64_t(j) * s_.dim, s_.dim);
    return d;
}

void ListBounds::bisector_distances(const std::vector<int32_t>& lists) {
    if (between_.empty()) between_.assign(size_t(s_.lists), -1);
    std::vector<int32_t> wanted;
    for (int32_t j : lists)
        if (between_[size_t(j)] < 0) wanted.push_back(j);
    if (wanted.empty()) return;
    if (s_.dim > kernels::kMaxByteQueryDim) {
        for (int32_t j : wanted) bisector_distance(j);
        return;
    }
    // The nearest centroid as a byte query: integer distances, exact as floats.
    std::vector<float> d(wanted.size());
    view_.kernels().l2_sq_gather_u8(s_.centroids.data(), wanted.data(), int64_t(wanted.size()),
                                    s_.dim, s_.centroids.data() + int64_t(nearest_) * s_.dim,
                                    d.data());
    for (size_t p = 0; p < wanted.size(); ++p) between_[size_t(wanted[p])] = int32_t(d[p]);
}

double ListBounds::root_of(double reach) {
    if (reach != last_reach_) {
        last_reach_ = reach;
        last_root_ = up(std::sqrt(reach));
    }
    return last_root_;
}

bool ListBounds::ball_may_hold(int32_t j, double reach) {
    if (s_.radius2[size_t(j)] < 0) return false;  // an empty list holds nothing
    if (!(reach < INFINITY)) return true;
    // Ball: every row x of the list has |q - x| >= |q - c_j| - radius_j.
    const double ball = up(root_of(reach) + s_.radius[size_t(j)]);
    return !(lo(j) > up(ball * ball));
}

bool ListBounds::may_hold(int32_t j, double reach) {
    if (!ball_may_hold(j, reach)) return false;
    if (!(reach < INFINITY) || j == nearest_) return true;
    // Bisector: every row x of the list is at least as near c_j as c_i, so
    // |q - x| >= (|q - c_j|^2 - |q - c_i|^2) / (2 |c_i - c_j|).
    const double gap = down(lo(j) - hi(nearest_));
    if (!(gap > 0.0)) return true;
    return !(down(gap * gap) > up(4.0 * reach * double(bisector_distance(j))));
}

std::vector<int32_t> ListBounds::that_may_hold(const std::vector<int32_t>& lists, double reach) {
    std::vector<int32_t> kept;
    if (!(reach < INFINITY)) {
        for (int32_t j : lists)
            if (s_.radius2[size_t(j)] >= 0) kept.push_back(j);
        return kept;
    }
    // The ball test of every list in one loop over its arrays (ball_may_hold's test).
    const double root = root_of(reach);
    for (int32_t j : lists) {
        if (s_.radius2[size_t(j)] < 0) continue;
        const double ball = up(root + s_.radius[size_t(j)]);
        if (!(lo(j) > up(ball * ball))) kept.push_back(j);
    }
    if (!(reach < INFINITY)) return kept;
    bisector_distances(kept);
    std::vector<int32_t> out;
    for (int32_t j : kept)
        if (may_hold(j, reach)) out.push_back(j);
    return out;
}

bool ListBounds::any_may_hold(const std::vector<char>& probed,
                              const std::vector<int32_t>& likeliest, double reach) {
    for (int32_t j : likeliest)
        if (!probed[size_t(j)] && may_hold(j, reach)) return true;
    std::vector<int32_t> rest;
    for (int32_t j = 0; j < s_.lists; ++j)
        if (!probed[size_t(j)] && ball_may_hold(j, reach)) rest.push_back(j);
    bisector_distances(rest);
    for (int32_t j : rest)
        if (may_hold(j, reach)) return true;
    return false;
}

double ListBounds::lower_bound(int32_t j) {
    if (s_.radius2[size_t(j)] < 0) return INFINITY;
    double bound = std::max(0.0, down(std::sqrt(lo(j)) - s_.radius[size_t(j)]));
    if (j != nearest_) {
        const double gap = down(lo(j) - hi(nearest_));
        const int32_t between = bisector_distance(j);
        if (gap > 0.0 && between > 0)
            bound = std::max(bound, down(gap / up(2.0 * std::sqrt(double(between)))));
    }
    return bound;
}

}  // namespace tavrin_l2::detail
