#include "batch/bounds_pass.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

#include "bounds/select_bounds.hpp"
#include "common/pair_order.hpp"
#include "common/parallel.hpp"
#include "common/scan.hpp"
#include "common/select.hpp"
#include "kernels/kernels.hpp"
#include "search/through_bounds.hpp"
#include "search/walk.hpp"

namespace tavrin_l2::detail {
namespace {

// A search through the bounds keeps fewer candidates than kBatchEstimateFrom, but with
// every list's cut close from the start its pass keeps next to nothing.
constexpr int64_t kThroughBoundsEstimateFrom = 1024;

// A row a batch reads through the bounds costs its latency, against a shared scan
// that pays for each row once per sixteen queries: about this many times more.
constexpr int64_t kBatchRowCost = 64;

// The rest of a batch follows its first group through the bounds when no more than
// one query in this many of the group missed: a query that misses pays its share of
// the pass and its walk on top of its share of the scan, and the pass itself costs
// about half the scan's share.
constexpr size_t kMostMissedOf = 4;

// Batches that leave the bounds alone, after one whose first group missed more,
// before the next try.
constexpr int32_t kBatchesAfterAMiss = 7;

struct BoundScratch {
    BlockEntries<int8_t> codes;
    BlockEntries<float> norms, resid_norms;
    TailOutput tail;
};

// A shared pass over the codes, set up and run: `groups` of the queries and the `plan`
// whose slots hold each (row slice, group, lane) state.
struct BoundsPass {
    std::vector<Group> groups;
    PassPlan plan;
};

// The frame of every pass over the codes for the queries `which` (usable filters):
// each (row, lane) gets its approximate bound, and those at most the lane's cut go to
// keep(slot, value, row), which returns the slot's cut from then on. open(plan, b) is
// called for every slot in slot order (b null for an unused lane) and returns its
// first cut; `moving` says whether keep lowers it as the pass goes.
template <typename Open, typename Keep>
BoundsPass bounds_pass(const IndexView& index, const RowSet& rows,
                       const std::vector<int64_t>& which, const std::vector<BoundedQuery>& prepared,
                       Cuts moving, Open open, Keep keep) {
    const int32_t R = index.R;
    std::vector<Group> groups =
        pack_groups(which, R, [&](int64_t q) { return prepared[size_t(q)].filter.weights; });
    const int64_t n_groups = int64_t(groups.size());
    std::vector<kernels::BoundLanes> lanes(static_cast<size_t>(n_groups));
    for (int64_t g = 0; g < n_groups; ++g) {
        for (int l = 0; l < groups[size_t(g)].lanes; ++l) {
            const BoundedQuery& b = prepared[size_t(groups[size_t(g)].query[l])];
            lanes[size_t(g)].step[l] = b.filter.step;
            lanes[size_t(g)].q_norm_sq[l] = b.prep.q_norm_sq;
            lanes[size_t(g)].q_resid_norm[l] = b.prep.q_resid_norm;
            lanes[size_t(g)].q_quant_err[l] = b.prep.q_quant_err;
        }
    }
    const PassPlan plan(index.n, n_groups, int64_t(R) + 8, moving);
    std::vector<float> cuts(static_cast<size_t>(plan.slots()));
    for (int64_t s = 0; s < plan.rows.count; ++s)
        for (int64_t g = 0; g < n_groups; ++g)
            for (int l = 0; l < kLanes; ++l)
                cuts[size_t(plan.slot(s, g, l))] =
                    open(plan, l < groups[size_t(g)].lanes
                                   ? &prepared[size_t(groups[size_t(g)].query[l])]
                                   : nullptr);

    const kernels::KernelTable& kt = index.kernels();
    const auto widen = [&](BoundScratch& x, const PassBlock& block, int32_t* wide) {
        widen_to_pairs(x.codes.take(block, index.codes, R), block.count, R, wide);
        x.norms.take(block, index.norms, 1);
        x.resid_norms.take(block, index.resid_norms, 1);
    };
    const auto tail = [&](BoundScratch& x, int64_t s, int64_t g, const PassBlock& block,
                          const int32_t* dots) {
        float* cut = cuts.data() + plan.slot(s, g);
        kt.bound_tails(dots, x.norms.get(), x.resid_norms.get(), block.count, lanes[size_t(g)], cut,
                       x.tail.values.data(), x.tail.masks.data());
        // Each slot is offered its rows in row order, as a loop over the rows would.
        for_each_kept(
            x.tail.masks.data(), block.count, groups[size_t(g)].lanes, [&](int l, int64_t r) {
                cut[l] =
                    keep(plan.slot(s, g, l), x.tail.values[size_t(r * kLanes + l)], block.row(r));
            });
    };
    group_pass<BoundScratch>(kt, plan, pair_count(R), groups, rows.mask, widen, tail);
    return {std::move(groups), plan};
}

// One shared pass through the bounds for the queries `which`; returns those it could
// not answer, in the order of `which`.
std::vector<int64_t> through_bounds_shared(const IndexView& index, const BatchIO& io,
                                           const RowSet& rows, const std::vector<int64_t>& which,
                                           std::vector<BoundedQuery>& prepared, int64_t want,
                                           int32_t k, int32_t k1, const std::vector<int32_t>& loose,
                                           SearchStats& record, CountPoints* points) {
    std::vector<char> missed(static_cast<size_t>(io.nq), 0);
    std::vector<int64_t> walked_by(static_cast<size_t>(io.nq), 0),
        shortlisted_by(static_cast<size_t>(io.nq), 0);
    shortlist_pass(index, rows, which, prepared, int32_t(want), kThroughBoundsEstimateFrom,
                   [&](int64_t q, std::vector<uint64_t>& keys, bool) {
                       const BoundedQuery& b = prepared[size_t(q)];
                       const float* query = io.queries + q * index.dim;
                       const WalkMargin margin = walk_margin(index, query, b.prep, b.filter.margin);
                       // §8.5 needs every row the lists left out above c_(W) + 2E, which a start
                       // cut gives only when it held.
                       int64_t walked = 0;
                       std::optional<std::vector<uint64_t>> answer;
                       if (margin.usable && estimate_held(keys, b.estimate, want))
                           answer = nearest_from_shortlist(index, query, margin, keys,
                                                           b.filter.margin, want, k, k1, loose,
                                                           walked, points ? points + q : nullptr);
                       if (answer) {
                           io.write(q, *answer);
                           walked_by[size_t(q)] = walked;
                           shortlisted_by[size_t(q)] = int64_t(keys.size());
                       } else {
                           missed[size_t(q)] = 1;
                       }
                   });
    std::vector<int64_t> left;
    for (int64_t q : which) {
        if (missed[size_t(q)]) left.push_back(q);
        record.walked += walked_by[size_t(q)];
        record.shortlisted += shortlisted_by[size_t(q)];
    }
    return left;
}

}  // namespace

std::vector<BoundedQuery> prepare_bounded(const IndexView& index, const BatchIO& io) {
    std::vector<BoundedQuery> prepared(static_cast<size_t>(io.nq));
    parallel_for_each(io.nq, [&](int64_t q) {
        BoundedQuery& b = prepared[size_t(q)];
        b.prep = prepare_query(index, io.queries + q * index.dim, nullptr);
        b.filter = bound_filter_of(index, b.prep);
    });
    return prepared;
}

void shortlist_pass(const IndexView& index, const RowSet& rows, const std::vector<int64_t>& which,
                    std::vector<BoundedQuery>& prepared, int32_t want, int64_t estimate_from,
                    const ShortlistFinish& finish) {
    // Each query's start cut, from a sample of the approximate bounds of its rows
    // (§4.3): the allowed ones under a mask.
    parallel_for_each(int64_t(which.size()), [&](int64_t i) {
        BoundedQuery& b = prepared[size_t(which[size_t(i)])];
        b.estimate = estimate_cut(
            rows.count, want, b.filter.margin,
            [&](int64_t first, int64_t count, float* out) {
                approx_bounds_at(index, b.prep, b.filter, rows, first, count, out);
            },
            estimate_from);
    });
    // Per (row slice, group, lane), a shortlist.
    std::vector<Shortlist> lists;
    const BoundsPass pass = bounds_pass(
        index, rows, which, prepared, Cuts::move,
        [&](const PassPlan& plan, const BoundedQuery* b) {
            lists.emplace_back(b ? want : 0, b ? b->filter.margin : 0.0,
                               b ? b->estimate.start_cut : -INFINITY, b ? plan.rows.per_slice : 0);
            return lists.back().cut();
        },
        [&](int64_t slot, float value, int32_t row) {
            lists[size_t(slot)].offer_one(value, row);
            return lists[size_t(slot)].cut();
        });
    for_each_grouped_query(pass.groups, [&](int64_t g, int l, int64_t q) {
        std::vector<uint64_t> keys =
            concat_keys(pass.plan.rows.count, [&](int64_t s) -> std::vector<uint64_t>& {
                return lists[size_t(pass.plan.slot(s, g, l))].keys();
            });
        const float start_cut = prepared[size_t(q)].estimate.start_cut;
        bool kept_start_cut = true;
        for (int64_t s = 0; kept_start_cut && s < pass.plan.rows.count; ++s)
            kept_start_cut = lists[size_t(pass.plan.slot(s, g, l))].cut() == start_cut;
        finish(q, keys, kept_start_cut);
    });
}

std::vector<int64_t> through_bounds_first(const IndexView& index, const BatchIO& io,
                                          const RowSet& rows, const std::vector<int64_t>& which,
                                          std::vector<BoundedQuery>& prepared, int32_t k,
                                          int32_t k1, CountPoints* points, SearchStats* sums) {
    const int64_t want = through_bounds_rows(index, rows, k, k1);
    if (want == 0 || which.empty()) return which;
    // Past a miss the next few batches leave the bounds alone, as single searches do.
    // A shard keeps no such count, so that its reply depends on its rows and the
    // request alone: its coordinator says whether to try.
    if (!points && skips_the_bounds(index)) return which;
    const std::vector<int32_t> loose = loose_rows_of(index, rows);
    // A first group tries alone when more follow: on data whose neighbours lie no
    // closer than most rows, nearly every query would lose its share of the pass.
    const size_t first = which.size() > size_t(2 * kLanes) ? size_t(kLanes) : which.size();
    const std::vector<int64_t> head(which.begin(), which.begin() + first);
    // The caller's sums gain what the queries answered here did.
    SearchStats ignored;
    SearchStats& record = sums ? *sums : ignored;
    record.filtered = true;
    std::vector<int64_t> left =
        through_bounds_shared(index, io, rows, head, prepared, want, k, k1, loose, record, points);
    if (kMostMissedOf * left.size() > head.size()) {
        if (!points) skip_the_bounds(index, kBatchesAfterAMiss);
        left.insert(left.end(), which.begin() + first, which.end());
        return left;
    }
    const std::vector<int64_t> rest(which.begin() + first, which.end());
    if (rest.empty()) return left;
    for (int64_t q :
         through_bounds_shared(index, io, rows, rest, prepared, want, k, k1, loose, record, points))
        left.push_back(q);
    return left;
}

std::vector<int64_t> within_through_bounds(const IndexView& index, const float* queries, int64_t nq,
                                           const float* radii, const RowSet& rows,
                                           const std::vector<int64_t>& which,
                                           std::vector<std::vector<uint64_t>>& found) {
    // A dense set of allowed rows is read in order by the pass, which scores its rows.
    const int64_t n = rows.count;
    if (!(rows.contiguous() || reads_in_order(rows, index.n)) || !index.filters || !index.walk ||
        n < kScanBlock)
        return which;
    // A query goes through the bounds when its margin certifies a cut for its radius
    // and a sample says few rows have a bound at most that cut (§8.4).
    std::vector<BoundedQuery> prepared(static_cast<size_t>(nq));
    std::vector<float> cut_of(static_cast<size_t>(nq), -INFINITY);
    parallel_for_each(int64_t(which.size()), [&](int64_t i) {
        const int64_t q = which[size_t(i)];
        const std::optional<QueryBounds> b = bounds_of_query(index, queries + q * index.dim);
        if (!b) return;
        const float cut = b->margin.cut_for(radii[q]);
        if (!(cut < INFINITY) ||
            !few_rows_at_most(index, b->prep, b->filter, cut, index.n, kBatchRowCost))
            return;
        prepared[size_t(q)] = {b->prep, b->filter, {}};
        cut_of[size_t(q)] = cut;
    });
    std::vector<int64_t> through, left;
    for (int64_t q : which) (cut_of[size_t(q)] > -INFINITY ? through : left).push_back(q);
    if (through.empty()) return left;

    // Per slot, the rows at most its query's cut, ascending, until there are too many
    // of its slice's rows to read one by one (the slot's cut then drops to -inf): a
    // query holds no more in all than one whole slice would.
    std::vector<std::vector<int32_t>> kept;
    std::vector<float> slot_cut;
    std::vector<char> overflowed;
    int64_t slice_rows = n;
    const BoundsPass pass = bounds_pass(
        index, rows, through, prepared, Cuts::stay,
        [&](const PassPlan& plan, const BoundedQuery* b) {
            slice_rows = plan.rows.per_slice;
            kept.emplace_back();
            overflowed.push_back(0);
            slot_cut.push_back(b ? cut_of[size_t(b - prepared.data())] : -INFINITY);
            return slot_cut.back();
        },
        [&](int64_t slot, float, int32_t row) {
            std::vector<int32_t>& mine = kept[size_t(slot)];
            mine.push_back(row);
            if (!too_many_to_read(int64_t(mine.size()), slice_rows, kBatchRowCost))
                return slot_cut[size_t(slot)];
            overflowed[size_t(slot)] = 1;
            return -INFINITY;
        });
    const std::vector<int32_t> loose = loose_rows_of(index, rows);
    std::vector<char> missed(static_cast<size_t>(nq), 0);
    for_each_grouped_query(pass.groups, [&](int64_t g, int l, int64_t q) {
        std::vector<int32_t> candidates;
        for (int64_t s = 0; s < pass.plan.rows.count; ++s) {
            const int64_t slot = pass.plan.slot(s, g, l);
            if (overflowed[size_t(slot)]) {
                missed[size_t(q)] = 1;
                return;
            }
            candidates.insert(candidates.end(), kept[size_t(slot)].begin(),
                              kept[size_t(slot)].end());
        }
        // A loose row's bound rules nothing out: every one is read.
        std::vector<int32_t> read;
        std::set_union(candidates.begin(), candidates.end(), loose.begin(), loose.end(),
                       std::back_inserter(read));
        if (too_many_to_read(int64_t(read.size()), n, kBatchRowCost)) {
            missed[size_t(q)] = 1;
            return;
        }
        found[size_t(q)] = keys_within_of(index, queries + q * index.dim, read, radii[q]);
    });
    for (int64_t q : through)
        if (missed[size_t(q)]) left.push_back(q);
    return left;
}

}  // namespace tavrin_l2::detail
