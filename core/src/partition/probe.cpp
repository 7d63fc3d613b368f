#include "partition/probe.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>

#include "batch/frame.hpp"
#include "bounds/select_bounds.hpp"
#include "common/pair_order.hpp"
#include "common/parallel.hpp"
#include "common/row_set.hpp"
#include "common/scan.hpp"
#include "common/select.hpp"
#include "partition/certificate.hpp"
#include "search/exact_search.hpp"
#include "search/through_bounds.hpp"
#include "search/walk.hpp"

namespace tavrin_l2::detail {
namespace {

// Unprobed lists the certificate of a fixed-nprobe search tries first, in centroid
// order: the likeliest to hold a row of the answer, so that an answer that is not
// certified is told so early.
constexpr int32_t kLikeliestLists = 8;

// A search until certified probes this many lists one by one, re-testing the open ones
// after each, before it may read all those still open in one go, which it does when
// they hold more than kBulkRows.
constexpr int32_t kListsBeforeBulk = 16;
constexpr int64_t kBulkRows = 16384;

// Queries a batch orders by their nearest list at a time: their distances to every
// centroid wait in memory meanwhile.
constexpr int64_t kBatchChunk = 1024;

// The slots of `lists` (in list order, which is slot order), the allowed rows' only.
std::vector<int32_t> slots_of(const PartitionedIndex::State& s, std::vector<int32_t> lists,
                              const SlotFilter& filter) {
    std::sort(lists.begin(), lists.end());
    int64_t total = 0;
    for (int32_t j : lists) total += s.list_size(j);
    std::vector<int32_t> slots;
    slots.reserve(size_t(total));
    for (int32_t j : lists)
        for (int64_t p = s.offsets[size_t(j)]; p < s.offsets[size_t(j) + 1]; ++p)
            if (filter.admits(s, p)) slots.push_back(int32_t(p));
    return slots;
}

// Appends the slots begin..begin + size - 1 that `is_allowed` admits and whose
// approximate bound lies at or under `cut`, or that are loose (their bound says
// nothing; a word of the loose bits at a time, as almost none is set).
template <typename IsAllowed>
void pick_under_cut(const IndexView& view, const float* approx, int64_t begin, int64_t size,
                    float cut, const IsAllowed& is_allowed, std::vector<int32_t>& picked) {
    for_each_at_most(approx, size, cut, [&](int64_t r) {
        if (is_allowed(begin + r)) picked.push_back(int32_t(begin + r));
    });
    for (int64_t r = 0; r < size;) {
        const int64_t slot = begin + r;
        const int64_t span = std::min<int64_t>(64 - (slot & 63), size - r);
        uint64_t bits = view.loose_rows[slot >> 6] >> (slot & 63);
        if (span < 64) bits &= (uint64_t(1) << span) - 1;
        for (; bits; bits &= bits - 1) {
            const int64_t at = r + __builtin_ctzll(bits);
            if (approx[at] > cut && is_allowed(begin + at)) picked.push_back(int32_t(begin + at));
        }
        r += span;
    }
}

// The nearest rows of lists as they are probed, nearest lists first: each list's codes
// give every row an approximate lower bound, and only rows whose bound lies at or under
// the current cut (or that the margin does not cover, the loose rows) get their exact
// distance; the cut falls as nearer rows are found (docs/exactness.md §8.3). The first
// rows of all are those with the smallest bounds of the first list, so that the cut is
// tight from the start. Without a usable margin (a query of extreme magnitude) every
// row's distance is computed.
class ListWalker {
public:
    ListWalker(const IndexView& view, const PartitionedIndex::State& s, const float* query,
               int32_t m, const SlotFilter& filter)
        : view_(view),
          s_(s),
          filter_(filter),
          m_(m),
          bounds_(view.filters && view.walk ? bounds_of_query(view, query)
                                            : std::optional<QueryBounds>{}),
          walker_(view, query, bounds_ ? bounds_->margin : WalkMargin{}, m) {}

    // Adds list j's rows (the allowed ones); returns how many.
    int64_t add(int32_t j) {
        const int64_t begin = s_.offsets[size_t(j)], size = s_.list_size(j);
        const auto is_allowed = [&](int64_t slot) { return filter_.admits(s_, slot); };
        picked_.clear();
        if (!bounds_) {
            for (int64_t p = begin; p < begin + size; ++p)
                if (is_allowed(p)) picked_.push_back(int32_t(p));
            walker_.rerank(picked_.data(), int64_t(picked_.size()));
            return int64_t(picked_.size());
        }
        approx_.resize(size_t(size));
        approx_bounds_of(view_, bounds_->prep, bounds_->filter, begin, size, approx_.data());
        int64_t added = 0;
        if (int64_t(walker_.answer_size()) < m_) {
            // No cut yet: the rows with the smallest bounds first.
            keys_.clear();
            for (int64_t r = 0; r < size; ++r)
                if (is_allowed(begin + r))
                    keys_.push_back(pair_key(approx_[size_t(r)], int32_t(begin + r)));
            added = int64_t(keys_.size());
            const int64_t first = std::min<int64_t>(added, std::max<int64_t>(32, 2 * int64_t(m_)));
            std::nth_element(keys_.begin(), keys_.begin() + first - (first > 0), keys_.end());
            for (int64_t p = 0; p < first; ++p) picked_.push_back(key_index(keys_[size_t(p)]));
            walker_.rerank(picked_.data(), int64_t(picked_.size()));
            picked_.clear();
            // The rest at the cut those rows made.
            const float cut = walker_.cut();
            for (int64_t p = first; p < added; ++p) {
                const int32_t slot = key_index(keys_[size_t(p)]);
                if (!(key_value(keys_[size_t(p)]) > cut) || view_.loose(slot))
                    picked_.push_back(slot);
            }
            walker_.rerank(picked_.data(), int64_t(picked_.size()));
            return added;
        }
        pick_under_cut(view_, approx_.data(), begin, size, walker_.cut(), is_allowed, picked_);
        added = filter_.admitted(s_, begin, size);
        walker_.rerank(picked_.data(), int64_t(picked_.size()));
        return added;
    }
    std::vector<uint64_t> answer() const { return walker_.answer(); }
    int64_t walked() const { return walker_.walked; }

private:
    const IndexView& view_;
    const PartitionedIndex::State& s_;
    SlotFilter filter_;
    int32_t m_;
    std::optional<QueryBounds> bounds_;
    Walker walker_;
    std::vector<uint64_t> keys_;
    std::vector<int32_t> picked_;
    std::vector<float> approx_;
};

// The reach of an answer of `m` keys wanted: +inf while it has fewer.
double reach_of(ListBounds& bounds, const std::vector<uint64_t>& answer, int32_t m) {
    return int32_t(answer.size()) < m ? INFINITY : bounds.reach(key_value(answer.back()));
}

std::vector<int32_t> unprobed(const PartitionedIndex::State& s, const std::vector<char>& probed) {
    std::vector<int32_t> lists;
    for (int32_t j = 0; j < s.lists; ++j)
        if (!probed[size_t(j)]) lists.push_back(j);
    return lists;
}

}  // namespace

ProbeAnswer probe_nearest(const IndexView& view, const PartitionedIndex::State& s,
                          const float* query, int32_t k, int32_t nprobe, const SlotFilter& filter) {
    const DistanceQuery q(query, view.dim);
    ListBounds bounds(view, s, q);
    return probe_nearest(view, s, query, k, nprobe, filter, bounds);
}

ProbeAnswer probe_nearest(const IndexView& view, const PartitionedIndex::State& s,
                          const float* query, int32_t k, int32_t nprobe, const SlotFilter& filter,
                          ListBounds& bounds) {
    ProbeAnswer out;
    const int32_t m = std::max(k, 0);
    // The probed lists, and after them the next few in centroid order: the lists the
    // certificate tries first.
    const int32_t probes = std::min(nprobe, s.lists);
    std::vector<int32_t> lists = bounds.nearest_lists(std::min(s.lists, probes + kLikeliestLists));
    const std::vector<int32_t> likeliest(lists.begin() + probes, lists.end());
    lists.resize(size_t(probes));
    out.lists_probed = probes;
    if (m > 0) {
        // Nearest lists first: the cut falls fastest.
        ListWalker walker(view, s, query, m, filter);
        for (int32_t j : lists) out.rows_read += walker.add(j);
        out.keys = walker.answer();
        view.record_walked(walker.walked());
    }
    std::vector<char> probed(size_t(s.lists), 0);
    for (int32_t j : lists) probed[size_t(j)] = 1;
    out.certified =
        m == 0 || !bounds.any_may_hold(probed, likeliest, reach_of(bounds, out.keys, m));
    return out;
}

void probe_nearest_batch(const IndexView& view, const PartitionedIndex::State& s,
                         const float* queries, int64_t nq, int32_t k, int32_t nprobe,
                         const SlotFilter& filter, int32_t* ids, float* dists, uint8_t* certified) {
    const int32_t dim = view.dim;
    const BatchIO io{queries, nq, k, ids, dists};
    for (int64_t q0 = 0; q0 < nq; q0 += kBatchChunk) {
        const int64_t count = std::min(kBatchChunk, nq - q0);
        std::vector<std::unique_ptr<ListBounds>> bounds(static_cast<size_t>(count));
        parallel_for_each(count, [&](int64_t i) {
            const DistanceQuery q(queries + (q0 + i) * dim, dim);
            bounds[size_t(i)] = std::make_unique<ListBounds>(view, s, q);
        });
        std::vector<int64_t> order(static_cast<size_t>(count));
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
            return bounds[size_t(a)]->nearest_list() < bounds[size_t(b)]->nearest_list();
        });
        const Slices stretches = Slices::of(count, team_size());
        parallel_for_each(stretches.count, [&](int64_t t) {
            for (int64_t p = stretches.begin(t); p < stretches.end(t); ++p) {
                const int64_t i = order[size_t(p)];
                const ProbeAnswer a = probe_nearest(view, s, queries + (q0 + i) * dim, k, nprobe,
                                                    filter, *bounds[size_t(i)]);
                io.write(q0 + i, a.keys);
                certified[q0 + i] = a.certified;
                bounds[size_t(i)].reset();
            }
        });
    }
}

ProbeAnswer probe_until_certified(const IndexView& view, const PartitionedIndex::State& s,
                                  const float* query, int32_t k, int32_t max_probes,
                                  int64_t max_rows, const SlotFilter& filter) {
    ProbeAnswer out;
    const int32_t m = std::max(k, 0);
    const DistanceQuery q(query, view.dim);
    ListBounds bounds(view, s, q);
    if (m == 0) {
        out.certified = true;
        out.stop = ProbeStop::certified;
        return out;
    }
    ListWalker walker(view, s, query, m, filter);
    std::vector<char> probed(size_t(s.lists), 0);
    const auto probe = [&](int32_t j) {
        out.rows_read += walker.add(j);
        probed[size_t(j)] = 1;
        ++out.lists_probed;
    };
    const auto capped = [&] {
        if (max_probes >= 0 && out.lists_probed >= max_probes) {
            out.stop = ProbeStop::probe_cap;
            return true;
        }
        if (max_rows >= 0 && out.rows_read >= max_rows) {
            out.stop = ProbeStop::row_cap;
            return true;
        }
        return false;
    };
    const auto finish = [&](std::vector<uint64_t> keys) {
        out.keys = std::move(keys);
        view.record_walked(walker.walked());
        return out;
    };
    // The query's own cell first: its answer makes the bounds of the others bite.
    if (capped()) return finish(walker.answer());
    probe(bounds.nearest_list());
    // The lists that may still hold a row of the answer, by their lower bounds: the
    // largest first, so that the smallest is probed next from the back and the lists a
    // shrinking reach rules out leave from the front.
    std::vector<int32_t> open;
    {
        std::vector<uint64_t> order;
        for (int32_t j :
             bounds.that_may_hold(unprobed(s, probed), reach_of(bounds, walker.answer(), m)))
            order.push_back(pair_key(float(bounds.lower_bound(j)), j));
        std::sort(order.begin(), order.end(), std::greater<uint64_t>());
        for (uint64_t key : order) open.push_back(key_index(key));
    }
    size_t front = 0;
    int64_t open_rows = 0;
    for (size_t p = 0; p < open.size(); ++p) open_rows += s.list_size(open[p]);
    for (;;) {
        // The reach only shrinks: a list it rules out stays out.
        const double reach = reach_of(bounds, walker.answer(), m);
        while (front < open.size() && !bounds.may_hold(open[front], reach))
            open_rows -= s.list_size(open[front++]);
        if (front == open.size()) {
            out.certified = true;
            out.stop = ProbeStop::certified;
            return finish(walker.answer());
        }
        if (capped()) return finish(walker.answer());
        // Many rows left after the nearest lists: their bounds rule out few of them, so
        // re-testing every open list after each probe costs more than it saves; the
        // rest are read one after another (each still at the walk's current cut),
        // unless a cap asks to stop on the way.
        if (out.lists_probed >= kListsBeforeBulk && open_rows > kBulkRows && max_probes < 0 &&
            max_rows < 0) {
            for (size_t p = open.size(); p-- > front;) probe(open[p]);
            out.certified = true;
            out.stop = ProbeStop::certified;
            return finish(walker.answer());
        }
        const int32_t next = open.back();
        open.pop_back();
        open_rows -= s.list_size(next);
        probe(next);
    }
}

std::vector<uint64_t> probe_within(const IndexView& view, const PartitionedIndex::State& s,
                                   const float* query, float radius_sq, const SlotFilter& filter) {
    const DistanceQuery q(query, view.dim);
    ListBounds bounds(view, s, q);
    std::vector<int32_t> lists(static_cast<size_t>(s.lists));
    std::iota(lists.begin(), lists.end(), 0);
    lists = bounds.that_may_hold(lists, bounds.reach(radius_sq));
    // A row whose approximate bound lies above the radius's cut is farther than the
    // radius unless it is loose (docs/exactness.md §8.3): only the others are read.
    const std::optional<QueryBounds> b =
        view.filters && view.walk ? bounds_of_query(view, query) : std::optional<QueryBounds>{};
    const float cut = b ? b->margin.cut_for(radius_sq) : INFINITY;
    if (!(cut < INFINITY))
        return keys_within(view, query, radius_sq, RowSet::list(slots_of(s, lists, filter)));
    std::sort(lists.begin(), lists.end());
    const auto is_allowed = [&](int64_t slot) { return filter.admits(s, slot); };
    std::vector<int32_t> picked;
    std::vector<float> approx;
    for (int32_t j : lists) {
        const int64_t begin = s.offsets[size_t(j)], size = s.list_size(j);
        approx.resize(size_t(size));
        approx_bounds_of(view, b->prep, b->filter, begin, size, approx.data());
        pick_under_cut(view, approx.data(), begin, size, cut, is_allowed, picked);
    }
    view.record({true, false, int64_t(picked.size()), int64_t(picked.size()), 0});
    return keys_within_of(view, query, picked, radius_sq);
}

}  // namespace tavrin_l2::detail
