// Batches: many queries served by one pass over the database (batch_pass.hpp).
//
// Each block of rows is widened to int16 pairs once, then scored against the queries
// sixteen at a time by one integer kernel (pair_dots, queries in lanes); a tail kernel
// turns the dots into each query's filter values and compares them with its running
// cut. Almost every (row, query) pair ends at that compare; the few that pass go to
// the query's own state (a heap of exact keys, or a shortlist of approximate bounds
// settled later), exactly as in the single-query searches, so every row of a batch
// equals the single search of its query.
//
// Queries the filters cannot certify, and whole batches with the filters switched
// off, run one by one on the single-query paths, in parallel over the queries.
#include "batch/batch.hpp"

#include <algorithm>
#include <cmath>

#include "batch/bounds_pass.hpp"
#include "bounds/select_bounds.hpp"
#include "search/bounded_search.hpp"
#include "search/candidates.hpp"
#include "search/exact_search.hpp"
#include "bounds/filters.hpp"
#include "kernels/kernels.hpp"
#include "common/pair_order.hpp"
#include "common/select.hpp"
#include "bounds/shortlist.hpp"
#include "search/through_bounds.hpp"

namespace tavrin_l2::detail {
namespace {

// Shortlists of one chunk of queries may hold about this many bytes.
constexpr int64_t kShortlistBudget = int64_t(256) << 20;

std::vector<int64_t> all_queries(int64_t nq) {
    std::vector<int64_t> all(static_cast<size_t>(nq));
    for (int64_t q = 0; q < nq; ++q) all[size_t(q)] = q;
    return all;
}

// ---- exact search ------------------------------------------------------------------

// A batch's queries sorted by how the shared pass computes their distances: byte-
// valued ones exactly in integers, the others through the distance filter (their
// int16 weights in `weights`, dim per query); `singles` are left to the single search.
struct DistanceQueries {
    std::vector<int64_t> bytes, floats, singles;
    std::vector<int16_t> weights;
    std::vector<DistanceFilter> filters;
};

DistanceQueries sort_distance_queries(const IndexView& index, const float* queries, int64_t nq,
                                      const std::vector<int64_t>& which) {
    const int32_t dim = index.dim;
    DistanceQueries dq;
    dq.weights.resize(size_t(nq) * size_t(std::max(dim, 0)));
    dq.filters.resize(static_cast<size_t>(nq));
    for (int64_t q : which) {
        const float* query = queries + q * dim;
        int16_t* w = dq.weights.data() + q * dim;
        uint8_t b[kernels::kMaxByteQueryDim];
        if (kernels::query_as_bytes(query, dim, b)) {
            std::copy_n(b, dim, w);
            dq.bytes.push_back(q);
            continue;
        }
        dq.filters[size_t(q)] = make_distance_filter(query, dim, index.max_norm, w);
        (dq.filters[size_t(q)].usable ? dq.floats : dq.singles).push_back(q);
    }
    return dq;
}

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
    // The block's rows and norms: pointers into the index, or copies of a masked
    // block's allowed rows.
    const uint8_t* block_data = nullptr;
    const float* block_norms = nullptr;
    std::vector<uint8_t> data_copy;
    std::vector<float> norms_copy = std::vector<float>(kRowBlock);
    std::vector<int32_t> row_sq = std::vector<int32_t>(kRowBlock);
    bool have_row_sq = false;  // row_sq holds the current block's squared norms
    std::vector<float> values = std::vector<float>(size_t(kRowBlock * kLanes));
    std::vector<uint16_t> masks = std::vector<uint16_t>(kRowBlock);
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
        if (block.listed && x.data_copy.empty()) x.data_copy.resize(size_t(kRowBlock * dim));
        x.block_data = block.rows_of(data, dim, x.data_copy.data());
        x.block_norms = block.rows_of(index.norms, 1, x.norms_copy.data());
        widen_to_pairs(x.block_data, block.count, dim, wide);
        x.have_row_sq = false;
    };
    const auto tail = [&](DistanceScratch& x, int64_t s, int64_t g, const PassBlock& block,
                          const int32_t* dots) {
        float* cut = cuts.data() + plan.slot(s, g);
        const Group& G = groups[size_t(g)];
        const int64_t count = block.count;
        if (g < byte_groups) {
            if (!x.have_row_sq) {
                kt.row_sq_norms(x.block_data, count, dim, x.row_sq.data());
                x.have_row_sq = true;
            }
            kt.byte_distance_tails(dots, x.row_sq.data(), count, q_sq.data() + g * kLanes, cut,
                                   x.values.data(), x.masks.data());
            // The values are the exact distances: they go straight to the sink.
            for (int64_t r = 0; r < count; ++r) {
                for_each_lane(x.masks[size_t(r)], [&](int l) {
                    const int64_t slot = plan.slot(s, g, l);
                    sink.take(slot, G.query[l], x.values[size_t(r * kLanes + l)], block.row(r));
                    cut[l] = lane_cut(g, slot, G.query[l]);
                });
            }
            return;
        }
        kt.distance_tails(dots, x.block_norms, count, lanes[size_t(g)], cut, x.values.data(),
                          x.masks.data());
        // Rows that pass a lane's cut get their exact distance to its query.
        int32_t kept[kLanes] = {};
        for (int64_t r = 0; r < count; ++r)
            for_each_lane(x.masks[size_t(r)], [&](int l) {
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

// The exact batch over `rows`; its shared pass walks every row of the index and
// scores only the rows the mask allows.
void exact_chunk(const IndexView& index, const BatchIO& io, const RowSet& rows,
                 SearchStats* sums) {
    const int32_t dim = index.dim;
    const int64_t m = std::min<int64_t>(io.k, rows.count);
    const auto single = [&](const float* query) {
        return rows.count > 0 ? exact_keys(index, query, io.k, rows) : std::vector<uint64_t>{};
    };
    const bool shared =
        m > 0 && m <= kMaxHeapResults && dim > 0 && index.filters && io.nq >= kMinSharedQueries;
    if (!shared) return one_by_one(io, dim, all_queries(io.nq), single);
    // Close neighbours are found through the bounds (§8.5); the rest share a scan.
    std::vector<int64_t> scanned = all_queries(io.nq);
    if (through_bounds_rows(index, rows, int32_t(m)) > 0) {
        std::vector<BoundedQuery> prepared = prepare_bounded(index, io);
        std::vector<int64_t> usable;
        scanned.clear();
        for (int64_t q = 0; q < io.nq; ++q)
            (prepared[size_t(q)].filter.usable ? usable : scanned).push_back(q);
        const std::vector<int64_t> missed =
            through_bounds_first(index, io, rows, usable, prepared, int32_t(m), -1, nullptr, sums);
        scanned.insert(scanned.end(), missed.begin(), missed.end());
        std::sort(scanned.begin(), scanned.end());
    }
    const DistanceQueries dq = sort_distance_queries(index, io.queries, io.nq, scanned);
    one_by_one(io, dim, dq.singles, single);
    if (dq.bytes.empty() && dq.floats.empty()) return;
    NearestSink sink(m);
    distance_pass(index, io.queries, dq, rows.mask, sink,
                  [&](int64_t q, std::vector<uint64_t> keys) {
                      io.write(q, sorted_front(keys.data(), int64_t(keys.size()), m));
                  });
}

// ---- bounded search ----------------------------------------------------------------

// Bounded search of the queries `which` (all with usable filters), the sequence of the
// single search with one shared pass in place of each query's scan. Returns the
// queries it could not settle, for the single path.
std::vector<int64_t> bounded_shared(const IndexView& index, const BatchIO& io, const RowSet& rows,
                                    const std::vector<int64_t>& which,
                                    std::vector<BoundedQuery>& prepared, int32_t want, int32_t m,
                                    CountPoints* points) {
    // Settle each query as the single search does; a missed start cut, or margins
    // that do not add up, send the query down the single path instead.
    std::vector<char> redo(static_cast<size_t>(io.nq), 0);
    shortlist_pass(index, rows, which, prepared, want, kBatchEstimateFrom,
                   [&](int64_t q, std::vector<uint64_t>& keys, bool kept_start_cut) {
        const BoundedQuery& b = prepared[size_t(q)];
        // Shortlists that kept `want` rows at or below their start estimate, and never
        // had to lower their start cut, hold exactly the rows at or below that cut, and
        // so the k1 candidates: a set that does not depend on how the rows were
        // sliced. Its m nearest are the candidates' own when they lie among the
        // candidates, which a count shows without the settle (§8.7); a shard's
        // coordinator shows it across shards (docs/distributed.md).
        const float start_cut = b.estimate.start_cut;
        const bool whole_cut = index.config.postfilter && kept_start_cut &&
                               start_cut < INFINITY && estimate_held(keys, b.estimate, want);
        if (whole_cut) {
            const float* query = io.queries + q * index.dim;
            const auto answer =
                nearest_of_superset(index, query, b.prep, keys, b.filter.margin, start_cut, m,
                                    want, points ? points + q : nullptr);
            if (answer && (points || within_candidates(index, b.prep, *answer, keys,
                                                       b.filter.margin, start_cut, want))) {
                io.write(q, *answer);
                return;
            }
        }
        Selection selection;
        int64_t band_rows = 0;
        if (settle_query(index, b.prep, b.filter, keys, b.estimate, want, !index.config.postfilter,
                         selection, band_rows) != SettleOutcome::selected) {
            redo[size_t(q)] = 1;
            return;
        }
        io.write(q, best_of_selection(index, io.queries + q * index.dim, b.prep, selection, m,
                                      points ? points + q : nullptr));
    });
    std::vector<int64_t> again;
    for (int64_t q : which)
        if (redo[size_t(q)]) again.push_back(q);
    return again;
}

// The bounded batch over `rows`, k1 from their number (or the shard's); with `share`,
// its shared pass walks every row of the index and scores only those the rows' mask
// allows, else each query runs its single search. A shard also gets every query's count
// points (points[0 .. io.nq)).
void bounded_chunk(const IndexView& index, const BatchIO& io, const RowSet& rows, bool share,
                   int32_t shard_k1, CountPoints* points, bool through_bounds, SearchStats* sums) {
    const int32_t dim = index.dim;
    const int64_t n = rows.count;
    const int32_t k1 =
        shard_k1 >= 0 ? int32_t(std::min<int64_t>(shard_k1, n))
                      : candidate_count(int32_t(n), index.config.k1_fraction, index.config.k1_min);
    const int32_t m = std::max(0, std::min(io.k, k1));
    const int32_t want = index.config.postfilter ? k1 : m;
    const auto single_of = [&](int64_t q) {
        SearchResult counters;
        if (n == 0) return std::vector<uint64_t>{};
        if (!points) return bounded_keys(index, io.queries + q * dim, nullptr, io.k, rows, counters);
        const ShardRequest request{k1, points + q};
        return bounded_keys(index, io.queries + q * dim, nullptr, io.k, rows, counters, &request);
    };
    const auto one_at_a_time = [&](const std::vector<int64_t>& which) {
        parallel_for_each(int64_t(which.size()), [&](int64_t i) {
            const int64_t q = which[size_t(i)];
            io.write(q, single_of(q));
        });
    };

    const bool shared =
        share && n > 0 && m > 0 && want < n && index.filters && io.nq >= kMinSharedQueries;
    if (!shared) {
        one_at_a_time(all_queries(io.nq));
        return;
    }
    std::vector<BoundedQuery> prepared = prepare_bounded(index, io);
    std::vector<int64_t> usable, singles;
    for (int64_t q = 0; q < io.nq; ++q)
        (prepared[size_t(q)].filter.usable ? usable : singles).push_back(q);
    one_at_a_time(singles);
    // Nearest rows far closer than most are found through the bounds, without the
    // k1 candidates (§8.6); a shard's answer is then the nearest of all its rows.
    if (index.config.postfilter && through_bounds)
        usable = through_bounds_first(index, io, rows, usable, prepared, m, k1, points, sums);

    // Chunks of queries whose shortlists fit the budget, in whole groups.
    const int64_t per_query = Shortlist::capacity_for(want) * 8 * team_size();
    const int64_t chunk = std::max<int64_t>(kLanes, kShortlistBudget / per_query / kLanes * kLanes);
    for (size_t c0 = 0; c0 < usable.size(); c0 += size_t(chunk)) {
        const std::vector<int64_t> part(
            usable.begin() + c0, usable.begin() + std::min(usable.size(), c0 + size_t(chunk)));
        one_at_a_time(bounded_shared(index, io, rows, part, prepared, want, m, points));
    }
}

// Range searches share one pass over the database per chunk of queries, and hold the
// chunk's answers on top of what is kept. Chunks start at kRangeChunk queries and grow
// to kLongestRangeChunk while the answers so far say a chunk's would stay under
// kRangeChunkRows rows (32 MB of keys): a pass per 64 queries would read a database
// that does not fit in the caches many times over.
constexpr int64_t kRangeChunk = 64;
constexpr int64_t kLongestRangeChunk = 1024;
constexpr int64_t kRangeChunkRows = int64_t(1) << 22;

// Every row within radii[q] for queries [0, nq), each list ascending.
std::vector<std::vector<uint64_t>> within_chunk(const IndexView& index, const float* queries,
                                                int64_t nq, const float* radii, const RowSet& rows,
                                                bool shared) {
    const int32_t dim = index.dim;
    std::vector<std::vector<uint64_t>> found(static_cast<size_t>(nq));
    const auto one_by_one_within = [&](const std::vector<int64_t>& which) {
        parallel_for_each(int64_t(which.size()), [&](int64_t i) {
            const int64_t q = which[size_t(i)];
            found[size_t(q)] = keys_within(index, queries + q * dim, radii[q], rows);
        });
    };
    if (!shared || dim <= 0 || !index.filters || nq < kMinSharedQueries) {
        one_by_one_within(all_queries(nq));
        return found;
    }
    // Radii with few rows in reach are answered through the bounds; the rest share a scan.
    const std::vector<int64_t> scanned =
        within_through_bounds(index, queries, nq, radii, rows, all_queries(nq), found);
    const DistanceQueries dq = sort_distance_queries(index, queries, nq, scanned);
    one_by_one_within(dq.singles);
    if (dq.bytes.empty() && dq.floats.empty()) return found;
    WithinSink sink(radii);
    distance_pass(index, queries, dq, rows.mask, sink, [&](int64_t q, std::vector<uint64_t> keys) {
        std::sort(keys.begin(), keys.end());
        found[size_t(q)] = std::move(keys);
    });
    return found;
}

}  // namespace

// Whether a batch over `rows` shares passes over the whole database, scoring only the
// rows the mask allows, or lets each query read only its allowed rows. A shared pass
// reads every mask byte but scores only allowed rows, and reads those in order; a
// query of its own reads its rows out of order, each at the cost of a cache miss. On
// 2 threads with 200 queries the pass was the faster at every share measured, from
// one row in 10,000 to all of them, on 200,000 and on 1,000,000 rows.
bool shares_passes(const RowSet& rows) { return rows.contiguous() || rows.mask != nullptr; }

// The queries of a batch run on many threads at once: each search runs unrecorded,
// and the batch records the sums over those answered through their bounds.
void exact_batch(const IndexView& index, const BatchIO& io, const RowSet& rows) {
    const IndexView quiet = index.unrecorded();
    SearchStats sums;
    for_each_query_chunk(io, index.dim, [&](const BatchIO& chunk) {
        if (shares_passes(rows)) return exact_chunk(quiet, chunk, rows, &sums);
        one_by_one(chunk, index.dim, all_queries(chunk.nq),
                   [&](const float* query) { return exact_keys(quiet, query, chunk.k, rows); });
    });
    index.record(sums);
}

void bounded_batch(const IndexView& index, const BatchIO& io, const RowSet& rows, int32_t shard_k1,
                   CountPoints* points, bool through_bounds) {
    const bool share = shares_passes(rows);
    const IndexView quiet = index.unrecorded();
    SearchStats sums;
    for_each_query_chunk(io, index.dim, [&](const BatchIO& chunk) {
        const int64_t first = (chunk.queries - io.queries) / std::max(index.dim, 1);
        bounded_chunk(quiet, chunk, rows, share, shard_k1, points ? points + first : nullptr,
                      through_bounds, &sums);
    });
    index.record(sums);
}

RangeResults range_batch(const IndexView& index, const float* queries, int64_t nq,
                         const float* radii, const RowSet& rows, int64_t max_results) {
    RangeResults out;
    out.lims.assign(1, 0);
    const bool shared = shares_passes(rows);
    const IndexView quiet = index.unrecorded();
    int64_t chunk = kRangeChunk;
    for (int64_t q0 = 0; q0 < nq; q0 += chunk) {
        if (q0 > 0) {
            const int64_t per_query = int64_t(out.ids.size()) / q0 + 1;
            chunk = std::clamp(kRangeChunkRows / per_query, kRangeChunk, kLongestRangeChunk);
        }
        const int64_t count = std::min(chunk, nq - q0);
        std::vector<std::vector<uint64_t>> found;
        if (out.incomplete_from < 0)
            found = within_chunk(quiet, queries + q0 * index.dim, count, radii + q0, rows, shared);
        for (int64_t i = 0; i < count; ++i) {
            const std::vector<uint64_t> none;
            const std::vector<uint64_t>& keys = found.empty() ? none : found[size_t(i)];
            size_t take = keys.size();
            if (max_results >= 0 && int64_t(out.ids.size() + take) > max_results) {
                take = size_t(max_results - int64_t(out.ids.size()));
                if (out.incomplete_from < 0) out.incomplete_from = q0 + i;
            }
            for (size_t p = 0; p < take; ++p) {
                out.ids.push_back(key_index(keys[p]));
                out.dists.push_back(key_value(keys[p]));
            }
            out.lims.push_back(int64_t(out.ids.size()));
        }
    }
    return out;
}

}  // namespace tavrin_l2::detail
