// Batches: many queries served by one pass over the database.
//
// The database is walked in blocks of rows small enough to stay in a core's cache.
// Each block is widened to int16 pairs once, then scored against the thread's
// queries sixteen at a time by one integer kernel (pair_dots, queries in lanes); a
// tail kernel turns the dots into each query's filter values and compares them with
// its running cut. Almost every (row, query) pair ends at that compare; the few
// that pass go to the query's own state (a heap of exact keys, or a shortlist of
// approximate bounds settled later), exactly as in the single-query searches, so
// every row of a batch equals the single search of its query.
//
// Queries the filters cannot certify, and whole batches with the filters switched
// off, run one by one on the single-query paths, in parallel over the queries.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include <tavrin_l2/tavrin_l2.hpp>

#include "candidates.hpp"
#include "filters.hpp"
#include "kernels/kernels.hpp"
#include "pair_order.hpp"
#include "pairs.hpp"
#include "parallel.hpp"
#include "query_prep.hpp"
#include "scan.hpp"
#include "select.hpp"
#include "settle.hpp"

namespace tavrin_l2 {
namespace {

constexpr int L = kernels::kQueryLanes;

// Rows per block of the shared pass: the widened block (256 bytes a row at dim 128)
// and the dots of sixteen queries stay in a core's L2.
constexpr int64_t kRowBlock = 512;

// Up to this many results the batch keeps a heap per query.
constexpr int64_t kMaxHeapResults = 1024;

// Queries prepared at a time: their weights and states stay a bounded size whatever
// the batch, and each chunk still shares every pass over the database.
constexpr int64_t kQueryChunk = 4096;

// A batch estimates a query's start cut only from this many candidates on: below it
// the shortlist's churn costs less than the sample.
constexpr int64_t kBatchEstimateFrom = 4096;

// Shortlists of one chunk of queries may hold about this many bytes.
constexpr int64_t kShortlistBudget = int64_t(256) << 20;

void write_row(const std::vector<uint64_t>& sorted_keys, int32_t k, int32_t* ids, float* dists) {
    for (size_t p = 0; p < sorted_keys.size(); ++p) {
        ids[p] = detail::key_index(sorted_keys[p]);
        dists[p] = detail::key_value(sorted_keys[p]);
    }
    std::fill(ids + sorted_keys.size(), ids + k, -1);
    std::fill(dists + sorted_keys.size(), dists + k, std::numeric_limits<float>::infinity());
}

// How a shared pass spreads over the team: slices of the rows times parts of the
// query groups. Enough groups: each thread takes some of them and walks every row
// (the database is read once per thread). Few groups: each thread takes a slice of
// the rows for all of them, and every query keeps one state per slice.
struct Plan {
    int64_t row_slices = 1, query_parts = 1;
};

Plan plan_for(int64_t groups, int64_t n, int64_t bytes_per_row) {
    const int64_t threads = std::max(1, omp_get_max_threads());
    if (threads == 1 || !detail::worth_a_team(n * bytes_per_row * groups)) return {};
    if (groups >= threads) return {1, std::min(groups, threads)};
    return {threads, 1};
}

// Calls work(slice, row_begin, row_end, group_begin, group_end) for every cell of the
// plan, in parallel.
template <typename Work>
void run_plan(const Plan& plan, int64_t n, int64_t groups, Work work) {
    const int64_t rows_per = (n + plan.row_slices - 1) / plan.row_slices;
    const int64_t groups_per = (groups + plan.query_parts - 1) / plan.query_parts;
    detail::parallel_for_each(plan.row_slices * plan.query_parts, [&](int64_t c) {
        const int64_t s = c % plan.row_slices, part = c / plan.row_slices;
        const int64_t rb = std::min(n, s * rows_per), re = std::min(n, rb + rows_per);
        const int64_t gb = std::min(groups, part * groups_per),
                      ge = std::min(groups, gb + groups_per);
        work(s, rb, re, gb, ge);
    });
}

// Calls lane(q) for every set bit q of mask.
template <typename Lane>
inline void for_each_lane(uint32_t mask, Lane lane) {
    while (mask) {
        lane(__builtin_ctz(mask));
        mask &= mask - 1;
    }
}

// Sixteen queries of one kind, side by side.
struct Group {
    int lanes = 0;
    int64_t query[L];              // batch position of each lane's query
    std::vector<int32_t> weights;  // pairs x L packed weight pairs
};

}  // namespace

// ---- exact search ------------------------------------------------------------------

void TavrinL2::search_exact_batch(const float* queries, int64_t nq, int32_t k, int32_t* ids,
                                  float* dists) const {
    for (int64_t q0 = 0; q0 < nq && k > 0; q0 += kQueryChunk)
        exact_batch_chunk(queries + q0 * config_.dim, std::min(kQueryChunk, nq - q0), k,
                          ids + q0 * k, dists + q0 * k);
}

void TavrinL2::exact_batch_chunk(const float* queries, int64_t nq, int32_t k, int32_t* ids,
                                 float* dists) const {
    const int32_t n = built_ ? n_ : 0;
    const int32_t dim = config_.dim;
    const int64_t m = std::min<int64_t>(k, n);
    const auto one_by_one = [&](const std::vector<int64_t>& which) {
        detail::parallel_for_each(int64_t(which.size()), [&](int64_t i) {
            const int64_t q = which[size_t(i)];
            std::vector<uint64_t> best;
            if (built_) exact_keys(queries + q * dim, k, best);
            write_row(best, k, ids + q * k, dists + q * k);
        });
    };

    // Byte-valued queries: exact integer distances, no margin. Other queries: the
    // distance filter. The rest go one by one.
    std::vector<int64_t> bytes, floats, single;
    std::vector<int16_t> weights(size_t(nq) * size_t(std::max(dim, 0)));
    std::vector<detail::DistanceFilter> filters(static_cast<size_t>(nq));
    const bool shared = m > 0 && m <= kMaxHeapResults && dim > 0 && detail::filters_enabled();
    for (int64_t q = 0; q < nq && shared; ++q) {
        const float* query = queries + q * dim;
        int16_t* w = weights.data() + q * dim;
        uint8_t b[kernels::kMaxByteQueryDim];
        if (kernels::query_as_bytes(query, dim, b)) {
            std::copy_n(b, dim, w);
            bytes.push_back(q);
            continue;
        }
        filters[size_t(q)] = detail::make_distance_filter(query, dim, max_norm_, w);
        (filters[size_t(q)].usable ? floats : single).push_back(q);
    }
    if (!shared) {
        single.resize(size_t(nq));
        for (int64_t q = 0; q < nq; ++q) single[size_t(q)] = q;
    }
    one_by_one(single);
    if (bytes.empty() && floats.empty()) return;

    const int32_t pairs = detail::pair_count(dim);
    std::vector<Group> groups;
    std::vector<bool> group_bytes;
    for (const std::vector<int64_t>* kind : {&bytes, &floats}) {
        for (size_t i = 0; i < kind->size(); i += L) {
            Group g;
            g.weights.assign(size_t(pairs) * L, 0);
            for (; g.lanes < L && i + g.lanes < kind->size(); ++g.lanes) {
                g.query[g.lanes] = (*kind)[i + g.lanes];
                detail::place_weights(weights.data() + g.query[g.lanes] * dim, dim, g.lanes,
                                      g.weights.data());
            }
            groups.push_back(std::move(g));
            group_bytes.push_back(kind == &bytes);
        }
    }
    const int64_t n_groups = int64_t(groups.size());
    const Plan plan = plan_for(n_groups, n, dim);

    // One heap per (row slice, lane of a group).
    std::vector<detail::TopKeys> tops =
        detail::TopKeys::many(plan.row_slices * n_groups * L, groups.empty() ? 0 : m);
    const kernels::KernelTable& kt = kernels::active_table();
    const uint8_t* data = data_;
    const float* norms = norms_.get();

    run_plan(plan, n, n_groups, [&](int64_t s, int64_t rb, int64_t re, int64_t gb, int64_t ge) {
        std::vector<int32_t> wide(size_t(kRowBlock * pairs)), dots(size_t(kRowBlock * L));
        std::vector<int32_t> row_sq(kRowBlock), survivors(size_t(kRowBlock * L));
        std::vector<float> values(size_t(kRowBlock * L)), exact(kRowBlock);
        std::vector<uint16_t> masks(kRowBlock);
        // The lanes' cuts: rows above them cannot enter the lane's heap. Unused lanes
        // have -inf, so nothing passes them.
        std::vector<float> cuts(size_t((ge - gb) * L), -INFINITY);
        std::vector<kernels::DistanceLanes> lanes(size_t(ge - gb));
        std::vector<int32_t> q_sq(size_t((ge - gb) * L), 0);
        for (int64_t g = gb; g < ge; ++g) {
            for (int l = 0; l < groups[size_t(g)].lanes; ++l) {
                const int64_t q = groups[size_t(g)].query[l];
                cuts[size_t((g - gb) * L + l)] = INFINITY;
                if (group_bytes[size_t(g)]) {
                    int32_t sq = 0;
                    for (int32_t t = 0; t < dim; ++t)
                        sq += int32_t(weights[size_t(q * dim + t)]) * weights[size_t(q * dim + t)];
                    q_sq[size_t((g - gb) * L + l)] = sq;
                } else {
                    lanes[size_t(g - gb)].twice_step[l] = filters[size_t(q)].twice_step;
                    lanes[size_t(g - gb)].q_norm_sq[l] = filters[size_t(q)].q_norm_sq;
                }
            }
        }
        for (int64_t b0 = rb; b0 < re; b0 += kRowBlock) {
            const int64_t count = std::min(kRowBlock, re - b0);
            const uint8_t* rows = data + b0 * dim;
            detail::widen_to_pairs(rows, count, dim, wide.data());
            bool have_row_sq = false;
            for (int64_t g = gb; g < ge; ++g) {
                const Group& G = groups[size_t(g)];
                float* cut = cuts.data() + (g - gb) * L;
                detail::TopKeys* top = tops.data() + (s * n_groups + g) * L;
                kt.pair_dots(wide.data(), count, pairs, G.weights.data(), dots.data());
                if (group_bytes[size_t(g)]) {
                    if (!have_row_sq) {
                        kt.row_sq_norms(rows, count, dim, row_sq.data());
                        have_row_sq = true;
                    }
                    kt.byte_distance_tails(dots.data(), row_sq.data(), count,
                                           q_sq.data() + (g - gb) * L, cut, values.data(),
                                           masks.data());
                    // The values are the exact distances: they go straight to the heaps.
                    for (int64_t r = 0; r < count; ++r) {
                        for_each_lane(masks[size_t(r)], [&](int l) {
                            top[l].offer(
                                detail::pair_key(values[size_t(r * L + l)], int32_t(b0 + r)));
                            const float limit = top[l].entry_limit();
                            cut[l] = limit == limit ? limit : INFINITY;
                        });
                    }
                    continue;
                }
                kt.distance_tails(dots.data(), norms + b0, count, lanes[size_t(g - gb)], cut,
                                  values.data(), masks.data());
                // Rows that pass a lane's cut get their exact distance to its query.
                int32_t kept[L] = {};
                for (int64_t r = 0; r < count; ++r)
                    for_each_lane(masks[size_t(r)], [&](int l) {
                        survivors[size_t(l * kRowBlock + kept[l]++)] = int32_t(b0 + r);
                    });
                for (int l = 0; l < G.lanes; ++l) {
                    if (kept[l] == 0) continue;
                    const int64_t q = G.query[l];
                    const int32_t* rows_kept = survivors.data() + l * kRowBlock;
                    kt.l2_sq_gather(data, rows_kept, kept[l], dim, queries + q * dim, exact.data());
                    for (int32_t p = 0; p < kept[l]; ++p)
                        top[l].offer(detail::pair_key(exact[size_t(p)], rows_kept[p]));
                    cut[l] = filters[size_t(q)].cut_for(top[l].entry_limit());
                }
            }
        }
    });

    detail::parallel_for_each(n_groups, [&](int64_t g) {
        for (int l = 0; l < groups[size_t(g)].lanes; ++l) {
            std::vector<uint64_t> merged;
            for (int64_t s = 0; s < plan.row_slices; ++s) {
                const auto& keys = tops[size_t((s * n_groups + g) * L + l)].keys();
                merged.insert(merged.end(), keys.begin(), keys.end());
            }
            const int64_t q = groups[size_t(g)].query[l];
            write_row(detail::sorted_front(merged.data(), int64_t(merged.size()), m), k,
                      ids + q * k, dists + q * k);
        }
    });
}

// ---- bounded search ----------------------------------------------------------------

void TavrinL2::search_batch(const float* queries, int64_t nq, int32_t k, int32_t* ids,
                            float* dists) const {
    for (int64_t q0 = 0; q0 < nq && k > 0; q0 += kQueryChunk)
        bounded_batch_chunk(queries + q0 * config_.dim, std::min(kQueryChunk, nq - q0), k,
                            ids + q0 * k, dists + q0 * k);
}

void TavrinL2::bounded_batch_chunk(const float* queries, int64_t nq, int32_t k, int32_t* ids,
                                   float* dists) const {
    const int32_t dim = config_.dim;
    const int32_t n = built_ ? n_ : 0;
    const int32_t k1 = detail::candidate_count(n, config_.k1_fraction, config_.k1_min);
    const int32_t m = std::max(0, std::min(k, k1));
    const int32_t want = config_.postfilter ? k1 : m;
    const auto one_by_one = [&](const std::vector<int64_t>& which) {
        detail::parallel_for_each(int64_t(which.size()), [&](int64_t i) {
            const int64_t q = which[size_t(i)];
            std::vector<uint64_t> best;
            if (built_) {
                SearchResult counters;
                bounded_keys(queries + q * dim, {}, k, counters, best);
            }
            write_row(best, k, ids + q * k, dists + q * k);
        });
    };

    const int32_t R = std::max(config_.stage1_dim, 0);
    std::vector<QueryPrep> preps;
    std::vector<detail::BoundFilter> filters;
    std::vector<int64_t> shared_queries, single;
    const bool shared = built_ && m > 0 && want < n && detail::filters_enabled();
    if (shared) {
        preps.resize(size_t(nq));
        filters.resize(size_t(nq));
        detail::parallel_for_each(nq, [&](int64_t q) {
            prepare_query(queries + q * dim, {}, preps[size_t(q)]);
            filters[size_t(q)] = bound_filter_of(preps[size_t(q)]);
        });
        for (int64_t q = 0; q < nq; ++q)
            (filters[size_t(q)].usable ? shared_queries : single).push_back(q);
    } else {
        single.resize(size_t(nq));
        for (int64_t q = 0; q < nq; ++q) single[size_t(q)] = q;
    }
    one_by_one(single);
    if (shared_queries.empty()) return;

    const kernels::KernelTable& kt = kernels::active_table();
    const int8_t* codes = codes_.get();
    const float* norms = norms_.get();
    const float* resid = resid_norms_.get();
    const int32_t pairs = detail::pair_count(R);
    const int64_t threads = std::max(1, omp_get_max_threads());
    // Chunks of queries whose shortlists fit the budget, in whole groups.
    const int64_t per_query = detail::Shortlist::capacity_for(want) * 8 * threads;
    const int64_t chunk = std::max<int64_t>(L, kShortlistBudget / per_query / L * L);

    for (size_t c0 = 0; c0 < shared_queries.size(); c0 += size_t(chunk)) {
        const std::vector<int64_t> part(
            shared_queries.begin() + c0,
            shared_queries.begin() + std::min(shared_queries.size(), c0 + size_t(chunk)));
        std::vector<Group> groups;
        std::vector<kernels::BoundLanes> lanes;
        for (size_t i = 0; i < part.size(); i += L) {
            Group g;
            kernels::BoundLanes bl{};
            g.weights.assign(size_t(pairs) * L, 0);
            for (; g.lanes < L && i + g.lanes < part.size(); ++g.lanes) {
                const int64_t q = part[i + g.lanes];
                g.query[g.lanes] = q;
                const detail::BoundFilter& f = filters[size_t(q)];
                detail::place_weights(f.weights, R, g.lanes, g.weights.data());
                bl.step[g.lanes] = f.step;
                bl.q_norm_sq[g.lanes] = preps[size_t(q)].q_norm_sq;
                bl.q_resid_norm[g.lanes] = preps[size_t(q)].q_resid_norm;
                bl.q_quant_err[g.lanes] = preps[size_t(q)].q_quant_err;
            }
            groups.push_back(std::move(g));
            lanes.push_back(bl);
        }
        const int64_t n_groups = int64_t(groups.size());

        // Each query's start cut, from a sample of its approximate bounds (§4.3).
        std::vector<detail::CutEstimate> estimates(part.size());
        detail::parallel_for_each(int64_t(part.size()), [&](int64_t i) {
            const int64_t q = part[size_t(i)];
            const detail::BoundFilter& f = filters[size_t(q)];
            estimates[size_t(i)] = detail::estimate_cut(
                n, want, f.margin,
                [&](int64_t first, int64_t count, float* out) {
                    approx_bounds_of(preps[size_t(q)], f, first, count, out);
                },
                kBatchEstimateFrom);
        });

        const Plan plan = plan_for(n_groups, n, R + 8);
        std::vector<detail::Shortlist> lists;
        lists.reserve(size_t(plan.row_slices * n_groups * L));
        const int64_t slice_rows = (int64_t(n) + plan.row_slices - 1) / plan.row_slices;
        for (int64_t s = 0; s < plan.row_slices; ++s) {
            for (int64_t g = 0; g < n_groups; ++g) {
                for (int l = 0; l < L; ++l) {
                    const bool used = l < groups[size_t(g)].lanes;
                    const size_t i = size_t(g * L + l);
                    lists.emplace_back(
                        used ? want : 0, used ? filters[size_t(part[i])].margin : 0.0,
                        used ? estimates[i].start_cut : -INFINITY, used ? slice_rows : 0);
                }
            }
        }

        run_plan(plan, n, n_groups, [&](int64_t s, int64_t rb, int64_t re, int64_t gb, int64_t ge) {
            std::vector<int32_t> wide(size_t(kRowBlock * pairs)), dots(size_t(kRowBlock * L));
            std::vector<float> values(size_t(kRowBlock * L));
            std::vector<uint16_t> masks(kRowBlock);
            std::vector<float> cuts(size_t((ge - gb) * L));
            for (int64_t g = gb; g < ge; ++g)
                for (int l = 0; l < L; ++l)
                    cuts[size_t((g - gb) * L + l)] =
                        lists[size_t((s * n_groups + g) * L + l)].cut();
            for (int64_t b0 = rb; b0 < re; b0 += kRowBlock) {
                const int64_t count = std::min(kRowBlock, re - b0);
                detail::widen_to_pairs(codes + b0 * R, count, R, wide.data());
                for (int64_t g = gb; g < ge; ++g) {
                    float* cut = cuts.data() + (g - gb) * L;
                    detail::Shortlist* list = lists.data() + (s * n_groups + g) * L;
                    kt.pair_dots(wide.data(), count, pairs, groups[size_t(g)].weights.data(),
                                 dots.data());
                    kt.bound_tails(dots.data(), norms + b0, resid + b0, count, lanes[size_t(g)],
                                   cut, values.data(), masks.data());
                    for (int64_t r = 0; r < count; ++r) {
                        for_each_lane(masks[size_t(r)], [&](int l) {
                            list[l].offer_one(values[size_t(r * L + l)], int32_t(b0 + r));
                            cut[l] = list[l].cut();
                        });
                    }
                }
            }
        });

        // Settle each query as the single search does; a missed start cut, or margins
        // that do not add up, send the query down the single path instead.
        std::vector<int64_t> again;
        std::vector<char> redo(part.size(), 0);
        detail::parallel_for_each(int64_t(part.size()), [&](int64_t i) {
            const int64_t q = part[size_t(i)];
            std::vector<uint64_t> keys;
            for (int64_t s = 0; s < plan.row_slices; ++s) {
                const auto& more = lists[size_t(s * n_groups * L + i)].keys();
                keys.insert(keys.end(), more.begin(), more.end());
            }
            if (!detail::estimate_held(keys, estimates[size_t(i)], want)) {
                redo[size_t(i)] = 1;
                return;
            }
            const QueryPrep& p = preps[size_t(q)];
            detail::Settled settled =
                detail::settle(keys, want, filters[size_t(q)].margin,
                               [&](const int32_t* rows, int64_t count, float* out) {
                                   exact_bounds_of(rows, count, p, out);
                               });
            if (!settled.certified) {
                redo[size_t(i)] = 1;
                return;
            }
            std::vector<int32_t> rows;
            std::vector<uint64_t> selected;
            selection_of(p, settled, !config_.postfilter, rows, selected);
            const std::vector<uint64_t> best =
                best_of_selection(queries + q * dim, rows, selected, m);
            write_row(best, k, ids + q * k, dists + q * k);
        });
        for (size_t i = 0; i < part.size(); ++i)
            if (redo[i]) again.push_back(part[i]);
        one_by_one(again);
    }
}

}  // namespace tavrin_l2
