// The distance pass the exact and range batches share: one pass over the rows scores
// every query's exact distances (byte queries in integers, float ones through the
// distance filter, docs/exactness.md §3), and a sink keeps what each search wants of
// each query (the m nearest, or every row within a radius).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "batch/frame.hpp"
#include "batch/int16_pairs.hpp"
#include "bounds/filters.hpp"
#include "common/index_view.hpp"
#include "common/pair_order.hpp"
#include "common/select.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

// A batch's queries sorted by how the shared pass computes their distances: byte-
// valued ones exactly in integers, the others through the distance filter (their
// int16 weights in `weights`, dim per query); `singles` are left to the single search.
struct DistanceQueries {
    std::vector<int64_t> bytes, floats, singles;
    std::vector<int16_t> weights;
    std::vector<DistanceFilter> filters;
};

DistanceQueries sort_distance_queries(const IndexView& index, const float* queries, int64_t nq,
                                      const std::vector<int64_t>& which);

// What a distance pass keeps of a lane: the m nearest rows, in a heap per lane.
class NearestSink {
public:
    static constexpr Cuts kCuts = Cuts::move;
    explicit NearestSink(int64_t m) : m_(m) {}
    void reset(int64_t slots) { tops_ = TopKeys::many(slots, m_); }
    // Rows whose exact distance is above this cannot be kept.
    float limit(int64_t slot, int64_t) const {
        const float l = tops_[size_t(slot)].entry_limit();
        return l == l ? l : INFINITY;
    }
    void take(int64_t slot, int64_t, float value, int32_t row) {
        tops_[size_t(slot)].offer(pair_key(value, row));
    }
    const std::vector<uint64_t>& keys(int64_t slot) const { return tops_[size_t(slot)].keys(); }

private:
    int64_t m_;
    std::vector<TopKeys> tops_;
};

// What a distance pass keeps of a lane: every row within its query's radius.
class WithinSink {
public:
    static constexpr Cuts kCuts = Cuts::stay;
    explicit WithinSink(const float* radii) : radii_(radii) {}
    void reset(int64_t slots) { found_.assign(size_t(slots), {}); }
    float limit(int64_t, int64_t q) const { return radii_[q]; }
    void take(int64_t slot, int64_t q, float value, int32_t row) {
        if (value <= radii_[q]) found_[size_t(slot)].push_back(pair_key(value, row));
    }
    const std::vector<uint64_t>& keys(int64_t slot) const { return found_[size_t(slot)]; }

private:
    const float* radii_;
    std::vector<std::vector<uint64_t>> found_;
};

struct DistanceScratch {
    BlockEntries<uint8_t> rows;
    BlockEntries<float> norms;
    std::vector<int32_t> row_sq = std::vector<int32_t>(kRowBlock);
    bool have_row_sq = false;  // row_sq holds the current block's squared norms
    TailOutput tail;
    std::vector<int32_t> survivors = std::vector<int32_t>(size_t(kRowBlock * kLanes));
    std::vector<float> exact = std::vector<float>(kRowBlock);
};

// The exact distances of the sorted queries to every row of the index (the rows the
// mask allows), in one shared pass; `sink` keeps what it wants of each lane and sets
// the lane's limit, and finish(q, keys) gets the keys query q kept over all slices.
// A byte query's lane compares exact values with the limit; a float query's lane
// compares approximate values with the filter's cut for the limit (§3.3).
template <typename Sink, typename Finish>
void distance_pass(const IndexView& index, const float* queries, const DistanceQueries& dq,
                   const uint8_t* allowed, Sink& sink, Finish finish) {
    const int32_t dim = index.dim;
    const auto weights_of = [&](int64_t q) { return dq.weights.data() + q * dim; };
    std::vector<Group> groups = pack_groups(dq.bytes, dim, weights_of);
    const int64_t byte_groups = int64_t(groups.size());
    for (Group& g : pack_groups(dq.floats, dim, weights_of)) groups.push_back(std::move(g));
    const int64_t n_groups = int64_t(groups.size());
    const PassPlan plan(index.n, n_groups, dim, Sink::kCuts);
    sink.reset(plan.slots());

    // A lane's cut: rows above it cannot be kept. Unused lanes have -inf, so nothing
    // passes them.
    const auto lane_cut = [&](int64_t g, int64_t slot, int64_t q) {
        const float limit = sink.limit(slot, q);
        return g < byte_groups ? limit : dq.filters[size_t(q)].cut_for(limit);
    };
    std::vector<kernels::DistanceLanes> lanes(static_cast<size_t>(n_groups));
    std::vector<int32_t> q_sq(size_t(n_groups * kLanes), 0);
    std::vector<float> cuts(size_t(plan.slots()), -INFINITY);
    for (int64_t g = 0; g < n_groups; ++g) {
        for (int l = 0; l < groups[size_t(g)].lanes; ++l) {
            const int64_t q = groups[size_t(g)].query[l];
            for (int64_t s = 0; s < plan.rows.count; ++s)
                cuts[size_t(plan.slot(s, g, l))] = lane_cut(g, plan.slot(s, g, l), q);
            if (g < byte_groups) {
                int32_t sq = 0;
                for (int32_t t = 0; t < dim; ++t)
                    sq += int32_t(weights_of(q)[t]) * weights_of(q)[t];
                q_sq[size_t(g * kLanes + l)] = sq;
            } else {
                lanes[size_t(g)].twice_step[l] = dq.filters[size_t(q)].twice_step;
                lanes[size_t(g)].q_norm_sq[l] = dq.filters[size_t(q)].q_norm_sq;
            }
        }
    }

    const kernels::KernelTable& kt = index.kernels();
    const uint8_t* data = index.data;
    const auto widen = [&](DistanceScratch& x, const PassBlock& block, int32_t* wide) {
        widen_to_pairs(x.rows.take(block, data, dim), block.count, dim, wide);
        x.norms.take(block, index.norms, 1);
        x.have_row_sq = false;
    };
    const auto tail = [&](DistanceScratch& x, int64_t s, int64_t g, const PassBlock& block,
                          const int32_t* dots) {
        float* cut = cuts.data() + plan.slot(s, g);
        const Group& G = groups[size_t(g)];
        const int64_t count = block.count;
        if (g < byte_groups) {
            if (!x.have_row_sq) {
                kt.row_sq_norms(x.rows.get(), count, dim, x.row_sq.data());
                x.have_row_sq = true;
            }
            kt.byte_distance_tails(dots, x.row_sq.data(), count, q_sq.data() + g * kLanes, cut,
                                   x.tail.values.data(), x.tail.masks.data());
            // The values are the exact distances: they go straight to the sink.
            for (int64_t r = 0; r < count; ++r) {
                for_each_lane(x.tail.masks[size_t(r)], [&](int l) {
                    const int64_t slot = plan.slot(s, g, l);
                    sink.take(slot, G.query[l], x.tail.values[size_t(r * kLanes + l)],
                              block.row(r));
                    cut[l] = lane_cut(g, slot, G.query[l]);
                });
            }
            return;
        }
        kt.distance_tails(dots, x.norms.get(), count, lanes[size_t(g)], cut, x.tail.values.data(),
                          x.tail.masks.data());
        // Rows that pass a lane's cut get their exact distance to its query.
        int32_t kept[kLanes] = {};
        for (int64_t r = 0; r < count; ++r)
            for_each_lane(x.tail.masks[size_t(r)], [&](int l) {
                x.survivors[size_t(l * kRowBlock + kept[l]++)] = block.row(r);
            });
        for (int l = 0; l < G.lanes; ++l) {
            if (kept[l] == 0) continue;
            const int64_t q = G.query[l], slot = plan.slot(s, g, l);
            const int32_t* rows_kept = x.survivors.data() + l * kRowBlock;
            kt.l2_sq_gather(data, rows_kept, kept[l], dim, queries + q * dim, x.exact.data());
            for (int32_t p = 0; p < kept[l]; ++p)
                sink.take(slot, q, x.exact[size_t(p)], rows_kept[p]);
            cut[l] = lane_cut(g, slot, q);
        }
    };
    group_pass<DistanceScratch>(kt, plan, pair_count(dim), groups, allowed, widen, tail);

    for_each_grouped_query(groups, [&](int64_t g, int l, int64_t q) {
        finish(q, concat_keys(plan.rows.count, [&](int64_t s) -> const std::vector<uint64_t>& {
                   return sink.keys(plan.slot(s, g, l));
               }));
    });
}

}  // namespace tavrin_l2::detail
