// The frame both batch searches share: chunks of queries, the one-by-one path for
// queries the shared pass cannot take, sixteen queries packed into a group, the
// shared pass over the database, and the per-query merge of what each slice kept.
// A batch search supplies only what differs: how a query's weights are made, the
// tail that turns a group's dots into values, and what happens to the survivors.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "batch/int16_pairs.hpp"
#include "common/index_view.hpp"
#include "common/pair_order.hpp"
#include "common/parallel.hpp"
#include "common/row_set.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

constexpr int kLanes = kernels::kQueryLanes;

// Rows per block of the shared pass: the widened block (256 bytes a row at dim 128)
// and the dots of sixteen queries stay in a core's L2.
constexpr int64_t kRowBlock = 512;

// Fewer queries than this run one by one: a shared pass costs about what this many
// single searches cost, whatever the number of lanes in use (measured on one thread).
constexpr int64_t kMinSharedQueries = 8;

// Queries prepared at a time: their weights and states stay a bounded size whatever
// the batch, and each chunk still shares every pass over the database.
constexpr int64_t kQueryChunk = 4096;

// A batch's queries and its output rows: ids and dists hold nq rows of k.
struct BatchIO {
    const float* queries;
    int64_t nq;
    int32_t k;
    int32_t* ids;
    float* dists;

    // Row q of the output from ascending keys, padded with -1 and +inf.
    void write(int64_t q, const std::vector<uint64_t>& sorted_keys) const {
        int32_t* row_ids = ids + q * k;
        float* row_dists = dists + q * k;
        for (size_t p = 0; p < sorted_keys.size(); ++p) {
            row_ids[p] = key_index(sorted_keys[p]);
            row_dists[p] = key_value(sorted_keys[p]);
        }
        std::fill(row_ids + sorted_keys.size(), row_ids + k, -1);
        std::fill(row_dists + sorted_keys.size(), row_dists + k,
                  std::numeric_limits<float>::infinity());
    }
};

// The positions 0 .. nq - 1 of a batch's queries.
inline std::vector<int64_t> all_queries(int64_t nq) {
    std::vector<int64_t> all(static_cast<size_t>(nq));
    for (int64_t q = 0; q < nq; ++q) all[size_t(q)] = q;
    return all;
}

// Whether a batch over `rows` shares passes over the whole database, scoring only the
// rows the mask allows, or lets each query read only its allowed rows. A shared pass
// reads every mask byte but scores only allowed rows, and reads those in order; a
// query of its own reads its rows out of order, each at the cost of a cache miss. On
// 2 threads with 200 queries the pass was the faster at every share measured, from
// one row in 10,000 to all of them, on 200,000 and on 1,000,000 rows.
// The shared passes read the rows' bytes a stretch at a time: only where the codes are
// laid out in the rows' order.
inline bool shares_passes(const IndexView& index, const RowSet& rows) {
    return index.rows_in_slot_order() && (rows.contiguous() || rows.mask != nullptr);
}

// Calls chunk(io of the part) for parts of at most kQueryChunk queries; nothing for k <= 0.
template <typename Chunk>
void for_each_query_chunk(const BatchIO& io, int32_t dim, Chunk chunk) {
    for (int64_t q0 = 0; q0 < io.nq && io.k > 0; q0 += kQueryChunk)
        chunk(BatchIO{io.queries + q0 * dim, std::min(kQueryChunk, io.nq - q0), io.k,
                      io.ids + q0 * io.k, io.dists + q0 * io.k});
}

// Row q of the output for every q of `which`, from the single-query search
// single(query) -> ascending keys, in parallel over the queries.
template <typename Single>
void one_by_one(const BatchIO& io, int32_t dim, const std::vector<int64_t>& which, Single single) {
    parallel_for_each(int64_t(which.size()), [&](int64_t i) {
        const int64_t q = which[size_t(i)];
        io.write(q, single(io.queries + q * dim));
    });
}

// Up to sixteen queries side by side, their weights packed for pair_dots.
struct Group {
    int lanes = 0;
    int64_t query[kLanes];         // batch position of each lane's query
    std::vector<int32_t> weights;  // pairs x kLanes packed weight pairs
};

// The queries in groups of kLanes, in order; weights_of(q) gives query q's `width`
// int16 weights.
template <typename WeightsOf>
std::vector<Group> pack_groups(const std::vector<int64_t>& queries, int32_t width,
                               WeightsOf weights_of) {
    std::vector<Group> groups;
    for (size_t i = 0; i < queries.size(); i += kLanes) {
        Group g;
        g.weights.assign(size_t(pair_count(width)) * kLanes, 0);
        for (; g.lanes < kLanes && i + g.lanes < queries.size(); ++g.lanes) {
            g.query[g.lanes] = queries[i + g.lanes];
            place_weights(weights_of(g.query[g.lanes]), width, g.lanes, g.weights.data());
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

// Whether a lane's cut moves as its pass goes (a heap's, a shortlist's) or stays
// where it started (a radius's, until its lane gives up).
enum class Cuts { move, stay };

// How a shared pass spreads over the team: slices of the rows times parts of the
// groups. Enough groups whose cuts move: each thread takes some of them and walks
// every row (the database is read once per thread), so that each query keeps one
// state, whose cut falls as fast as it can. Otherwise each thread takes a slice of
// the rows for all of them, and every query keeps one state per slice: cuts that
// stay put lose nothing by it, and each row is read and widened once, not once a
// thread.
struct PassPlan {
    Slices rows;
    int64_t groups = 0, query_parts = 1;

    PassPlan(int64_t n, int64_t n_groups, int64_t bytes_per_row, Cuts cuts = Cuts::move)
        : groups(n_groups) {
        const int64_t threads = team_size();
        int64_t row_slices = 1;
        if (threads > 1 && worth_a_team(n * bytes_per_row * n_groups)) {
            if (n_groups >= threads && cuts == Cuts::move)
                query_parts = std::min(n_groups, threads);
            else
                row_slices = threads;
        }
        rows = Slices::of(n, row_slices);
    }

    // Index of the state of (row slice s, group g, lane l): one per cell of the pass.
    int64_t slot(int64_t s, int64_t g, int l = 0) const { return (s * groups + g) * kLanes + l; }
    int64_t slots() const { return rows.count * groups * kLanes; }
};

// The rows of one block of a shared pass: first .. first + count - 1 of the index, or,
// under a mask, only the allowed rows among them, ascending, listed. A pass scores
// just these: an allowed row meets every state in the order it would without the
// mask, and the rows left out cost nothing past the reading of their mask bytes.
struct PassBlock {
    int64_t first = 0;
    int64_t count = 0;
    const int32_t* listed = nullptr;  // null: row first + r

    int32_t row(int64_t r) const { return listed ? listed[r] : int32_t(first + r); }

    // The block's entries of a per-row array of `width` values a row: a pointer into
    // it for a whole block, else the listed rows' entries copied into `out`.
    template <typename T>
    const T* rows_of(const T* per_row, int64_t width, T* out) const {
        if (!listed) return per_row + first * width;
        for (int64_t r = 0; r < count; ++r)
            std::copy_n(per_row + int64_t(listed[r]) * width, width, out + r * width);
        return out;
    }
};

// A block's entries of one per-row array of the index (`width` values a row): a
// pointer into the index for a whole block, else a copy of the listed rows' entries.
template <typename T>
class BlockEntries {
public:
    const T* take(const PassBlock& block, const T* per_row, int64_t width) {
        if (block.listed && copy_.empty()) copy_.resize(size_t(kRowBlock * width));
        at_ = block.rows_of(per_row, width, copy_.data());
        return at_;
    }
    const T* get() const { return at_; }

private:
    const T* at_ = nullptr;
    std::vector<T> copy_;
};

// What a tail kernel writes for a block: every (row, lane)'s value, and per row the
// mask of the lanes whose cut it passed.
struct TailOutput {
    std::vector<float> values = std::vector<float>(size_t(kRowBlock * kLanes));
    std::vector<uint16_t> masks = std::vector<uint16_t>(kRowBlock);
};

// The shared pass. Every cell of the plan runs on one thread with its own Scratch:
// per block of rows (those `allowed` allows, every row without it),
// widen(scratch, block, wide) fills the block's packed pairs and whatever the tail
// reads of its rows; per group, pair_dots scores it against the group's lanes and
// tail(scratch, s, g, block, dots) takes the dots (block.count x kLanes). A
// (row slice, group) pair belongs to one cell, so state kept per plan.slot() needs
// no lock.
template <typename Scratch, typename Widen, typename Tail>
void group_pass(const kernels::KernelTable& kt, const PassPlan& plan, int32_t pairs,
                const std::vector<Group>& groups, const uint8_t* allowed, Widen widen, Tail tail) {
    const Slices parts = Slices::of(plan.groups, plan.query_parts);
    parallel_for_each(plan.rows.count * plan.query_parts, [&](int64_t c) {
        const int64_t s = c % plan.rows.count, part = c / plan.rows.count;
        Scratch scratch;
        std::vector<int32_t> wide(size_t(kRowBlock * pairs)), dots(size_t(kRowBlock * kLanes));
        std::vector<int32_t> listed(allowed ? size_t(kRowBlock) : 0);
        for (int64_t b0 = plan.rows.begin(s); b0 < plan.rows.end(s); b0 += kRowBlock) {
            PassBlock block{b0, std::min(kRowBlock, plan.rows.end(s) - b0), nullptr};
            if (allowed) {
                int64_t kept = 0;
                for (int64_t r = 0; r < block.count; ++r) {
                    listed[size_t(kept)] = int32_t(b0 + r);
                    kept += allowed[b0 + r] != 0;
                }
                if (kept == 0) continue;
                block = {b0, kept, listed.data()};
            }
            widen(scratch, block, wide.data());
            for (int64_t g = parts.begin(part); g < parts.end(part); ++g) {
                kt.pair_dots(wide.data(), block.count, pairs, groups[size_t(g)].weights.data(),
                             dots.data());
                tail(scratch, s, g, block, dots.data());
            }
        }
    });
}

// Calls lane(l) for every set bit l of mask.
template <typename Lane>
inline void for_each_lane(uint32_t mask, Lane lane) {
    while (mask) {
        lane(__builtin_ctz(mask));
        mask &= mask - 1;
    }
}

// Calls kept(l, r) for every set bit l < lanes of every masks[r], r < count, each
// lane's rows ascending. When lanes keep a few rows in ten, a loop over each row's
// bits mispredicts on most rows; here each lane's bits of 64 rows are gathered eight
// rows at a time (rows with no bit set cost one compare) and walked a word at a time.
template <typename Kept>
inline void for_each_kept(const uint16_t* masks, int64_t count, int lanes, Kept kept) {
    static_assert(kLanes == 16, "a lane a bit of a 16-bit mask");
    const __m128i none = _mm_setzero_si128();
    for (int64_t first = 0; first < count; first += 64) {
        const int64_t n = std::min<int64_t>(64, count - first);
        uint64_t bits[16] = {};
        int64_t r = 0;
        for (; r + 8 <= n; r += 8) {
            const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks + first + r));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(m, none)) == 0xffff) continue;
            for (int l = 0; l < lanes; ++l) {
                // The lane's bit to the sign of each 16-bit mask, kept by the signed pack.
                const __m128i top = _mm_sll_epi16(m, _mm_cvtsi32_si128(15 - l));
                bits[l] |= uint64_t(_mm_movemask_epi8(_mm_packs_epi16(top, top)) & 0xff) << r;
            }
        }
        for (; r < n; ++r)
            for (int l = 0; l < lanes; ++l) bits[l] |= uint64_t((masks[first + r] >> l) & 1u) << r;
        for (int l = 0; l < lanes; ++l)
            for (uint64_t b = bits[l]; b; b &= b - 1) kept(l, first + __builtin_ctzll(b));
    }
}

// Calls each(g, l, q) for every used lane of every group (query q), in parallel.
template <typename Each>
void for_each_grouped_query(const std::vector<Group>& groups, Each each) {
    parallel_for_each(int64_t(groups.size()) * kLanes, [&](int64_t i) {
        const Group& g = groups[size_t(i / kLanes)];
        const int l = int(i % kLanes);
        if (l < g.lanes) each(i / kLanes, l, g.query[l]);
    });
}

}  // namespace tavrin_l2::detail
