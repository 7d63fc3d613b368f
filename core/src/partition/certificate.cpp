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
    : s_(s),
      cd_(size_t(s.lists)),
      lo_(size_t(s.lists)),
      hi_(size_t(s.lists)),
      between_(size_t(s.lists), -1),
      relative_(gamma_of(double(s.dim) + 2)),
      tiny_(2.0 * s.dim * kEta) {
    const kernels::KernelTable& kt = view.kernels();
    if (q.byte_valued())
        kt.l2_sq_rows_u8(s.centroids.data(), s.lists, s.dim, q.bytes(), cd_.data());
    else
        kt.l2_sq_rows(s.centroids.data(), s.lists, s.dim, q.values(), cd_.data());
    // §9.2: the float distance is within relative * real + tiny of the real one.
    for (int32_t j = 0; j < s.lists; ++j) {
        const double c = cd_[size_t(j)];
        lo_[size_t(j)] = std::max(0.0, down((c - tiny_) / (1.0 + relative_)));
        hi_[size_t(j)] = up((c + tiny_) / (1.0 - relative_));
        if (pair_key(cd_[size_t(j)], j) < pair_key(cd_[size_t(nearest_)], nearest_)) nearest_ = j;
    }
}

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
    return up((double(limit) + tiny_) / (1.0 - relative_));
}

int32_t ListBounds::bisector_distance(int32_t j) {
    int32_t& d = between_[size_t(j)];
    if (d < 0)
        d = byte_sq_distance(s_.centroids.data() + int64_t(nearest_) * s_.dim,
                             s_.centroids.data() + int64_t(j) * s_.dim, s_.dim);
    return d;
}

bool ListBounds::may_hold(int32_t j, double reach) {
    if (s_.radius2[size_t(j)] < 0) return false;  // an empty list holds nothing
    if (!(reach < INFINITY)) return true;
    // Ball: every row x of the list has |q - x| >= |q - c_j| - radius_j.
    const double root = up(std::sqrt(reach));
    const double ball = up(root + s_.radius[size_t(j)]);
    if (lo_[size_t(j)] > up(ball * ball)) return false;
    // Bisector: every row x of the list is at least as near c_j as c_i, so
    // |q - x| >= (|q - c_j|^2 - |q - c_i|^2) / (2 |c_i - c_j|).
    if (j == nearest_) return true;
    const double gap = down(lo_[size_t(j)] - hi_[size_t(nearest_)]);
    if (!(gap > 0.0)) return true;
    return !(down(gap * gap) > up(4.0 * reach * double(bisector_distance(j))));
}

double ListBounds::lower_bound(int32_t j) {
    if (s_.radius2[size_t(j)] < 0) return INFINITY;
    double bound = std::max(0.0, down(std::sqrt(lo_[size_t(j)]) - s_.radius[size_t(j)]));
    if (j != nearest_) {
        const double gap = down(lo_[size_t(j)] - hi_[size_t(nearest_)]);
        const int32_t between = bisector_distance(j);
        if (gap > 0.0 && between > 0)
            bound = std::max(bound, down(gap / up(2.0 * std::sqrt(double(between)))));
    }
    return bound;
}

}  // namespace tavrin_l2::detail
