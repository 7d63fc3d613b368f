#include "search/through_bounds.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "bounds/query_prep.hpp"
#include "bounds/select_bounds.hpp"
#include "bounds/shortlist.hpp"
#include "common/pair_order.hpp"
#include "common/parallel.hpp"
#include "common/scan.hpp"
#include "common/select.hpp"
#include "search/distances.hpp"
#include "search/walk.hpp"

namespace tavrin_l2::detail {
namespace {

// A row read through the bounds costs its latency, about this many times its
// streamed bytes: with more rows left than a sixteenth, the scan reads less.
constexpr int64_t kMostRowsRead = 16;

// Blocks of 256 rows whose bounds predict how many rows the pass would leave.
constexpr int64_t kSampleBlocks = 16;

// Below this many rows a scan is too short for a pass over the codes to save much.
constexpr int64_t kFewestRows = 32768;
// The same where every row is gathered (codes laid out in another order than the rows).
constexpr int64_t kFewestGatheredRows = 2048;

// Exact searches that scan, after one through the bounds had to, before the next try.
constexpr int32_t kScansAfterAMiss = 63;

}  // namespace

std::optional<QueryBounds> bounds_of_query(const IndexView& index, const float* query) {
    return bounds_of_query(index, query, prepare_query(index, query, nullptr));
}

std::optional<QueryBounds> bounds_of_query(const IndexView& index, const float* query,
                                           const QueryPrep& prep) {
    QueryBounds b;
    b.prep = prep;
    b.filter = bound_filter_of(index, b.prep);
    if (!b.filter.usable) return {};
    b.margin = walk_margin(index, query, b.prep, b.filter.margin);
    if (!b.margin.usable) return {};
    return b;
}

bool skips_the_bounds(const IndexView& index) {
    if (!index.bounds_misses) return false;
    const int32_t skip = index.bounds_misses->load(std::memory_order_relaxed);
    if (skip <= 0) return false;
    index.bounds_misses->store(skip - 1, std::memory_order_relaxed);
    return true;
}

void skip_the_bounds(const IndexView& index, int32_t searches) {
    if (index.bounds_misses) index.bounds_misses->store(searches, std::memory_order_relaxed);
}

bool too_many_to_read(int64_t count, int64_t n, int64_t row_cost) {
    return count * row_cost > 2 * n;
}

bool few_rows_at_most(const IndexView& index, const QueryPrep& prep, const BoundFilter& f,
                      float cut, int64_t n, int64_t row_cost) {
    if (n < 8 * kSampleBlocks * kScanBlock) return true;
    int64_t kept = 0;
    float approx[kScanBlock];
    for (int64_t b = 0; b < kSampleBlocks; ++b) {
        approx_bounds_of(index, prep, f, b * (n / kSampleBlocks), kScanBlock, approx);
        for (int64_t r = 0; r < kScanBlock; ++r) kept += !(approx[r] > cut);
    }
    return kept * row_cost <= kSampleBlocks * kScanBlock;
}

std::vector<uint64_t> keys_within_of(const IndexView& index, const float* query,
                                     const std::vector<int32_t>& candidates, float radius_sq) {
    std::vector<uint64_t> keys = distance_keys(index, query, candidates);
    // A NaN distance is never within the radius.
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [&](uint64_t key) { return !(key_value(key) <= radius_sq); }),
               keys.end());
    std::sort(keys.begin(), keys.end());
    return keys;
}

int64_t through_bounds_rows(const IndexView& index, const RowSet& rows, int32_t k, int32_t k1) {
    const int64_t count = rows.count;
    if (!index.filters || !index.walk || k <= 0) return 0;
    if (!index.rows_in_slot_order()) {
        // Slots listed list by list: their codes lie in runs, while every row read for
        // its distance is gathered, so the bounds pay from a few thousand rows on.
        if (count < kFewestGatheredRows) return 0;
    } else {
        if (count < kFewestRows) return 0;
        if (!(rows.contiguous() || k1 >= 0 || reads_in_order(rows, index.n))) return 0;
    }
    const int64_t most = k1 >= 0 ? std::min<int64_t>(k1, count / 8) : count / 8;
    const int64_t want = std::min<int64_t>(std::max<int64_t>(16 * int64_t(k), 1024), most);
    return want < k ? 0 : want;
}

std::vector<int32_t> loose_rows_of(const IndexView& index, const RowSet& rows) {
    std::vector<int32_t> loose;
    for (int64_t w = 0; w < (int64_t(index.n) + 63) / 64; ++w)
        for (uint64_t bits = index.loose_rows[w]; bits; bits &= bits - 1) {
            const int32_t row = int32_t(w * 64 + __builtin_ctzll(bits));
            if (rows.has(row)) loose.push_back(row);
        }
    return loose;
}

std::optional<std::vector<uint64_t>> nearest_from_shortlist(
    const IndexView& index, const float* query, const WalkMargin& margin,
    const std::vector<uint64_t>& keys, double key_margin, int64_t want, int32_t k, int32_t k1,
    const std::vector<int32_t>& loose, int64_t& walked, CountPoints* points) {
    if (int64_t(keys.size()) < want) return {};
    // §8.5: every row the shortlist left out, and every shortlisted row from `lo` on,
    // has an approximate bound of at least lo.
    const float lo = cuts_at_rank(keys, want, key_margin).lo;
    std::vector<uint64_t> certain;
    for (uint64_t key : keys)
        if (key_value(key) < lo && !index.loose(key_index(key))) certain.push_back(key);
    Walker walker(index, query, margin, k);
    walker.rerank(loose.data(), int64_t(loose.size()));
    walker.walk(certain, false);
    walked += walker.walked;
    std::vector<uint64_t> answer = walker.answer();
    // For the candidates of a bounded search, a loose row in the answer must be one
    // of them: certain when its approximate bound is below lo.
    const auto outside = [&](uint64_t key) {
        const int32_t row = key_index(key);
        if (k1 < 0 || !index.loose(row)) return false;
        for (uint64_t listed : keys)
            if (key_index(listed) == row) return !(key_value(listed) < lo);
        return true;
    };
    if (!(walker.cut() < lo) || std::any_of(answer.begin(), answer.end(), outside)) return {};
    if (points) {
        // The keys below lo are every row with an approximate bound below it: a shard's
        // points from them hold up to lo, and past the walk's last cut lie rows farther
        // than the answer, which no count needs. The answer is the nearest of every
        // row, which a floor of +inf says (docs/distributed.md).
        std::vector<uint64_t> below;
        for (uint64_t key : keys)
            if (key_value(key) < lo) below.push_back(key);
        float limit = std::nextafter(lo, -INFINITY);
        if (int64_t(answer.size()) == k)
            limit = std::min(limit, margin.cut_for(key_value(answer.back())));
        *points = count_points(below, key_margin, limit, -1);
        points->floor = INFINITY;
    }
    return answer;
}

std::optional<std::vector<uint64_t>> exact_keys_by_bounds(const IndexView& index,
                                                          const float* query, const QueryPrep& prep,
                                                          int32_t k, const RowSet& rows, int32_t k1,
                                                          Shortlisted* tried) {
    const int64_t want = through_bounds_rows(index, rows, k, k1);
    if (want == 0) return {};
    // Past a miss the next queries scan straight away: on data whose neighbours lie
    // no closer than most rows, the pass would be lost on nearly every query.
    if (skips_the_bounds(index)) return {};
    const std::optional<QueryBounds> b = bounds_of_query(index, query, prep);
    if (!b) return {};
    Shortlisted local;
    Shortlisted& s = tried ? *tried : local;
    if (!shortlist_query(index, b->prep, rows, int32_t(want), s)) return {};
    int64_t walked = 0;
    auto answer = nearest_from_shortlist(index, query, b->margin, s.keys, s.filter.margin, want, k,
                                         k1, loose_rows_of(index, rows), walked, nullptr);
    if (!answer) {
        skip_the_bounds(index, kScansAfterAMiss);
        return {};
    }
    index.record({true, s.rescanned, s.shortlisted, 0, walked});
    return answer;
}

std::optional<std::vector<uint64_t>> keys_within_by_bounds(const IndexView& index,
                                                           const float* query, float radius_sq,
                                                           const RowSet& rows) {
    // A dense set of allowed rows is read as the whole index is; its rows are kept.
    const bool in_order = reads_in_order(rows, index.n);
    const int64_t n = index.n;
    if (!(rows.contiguous() || in_order) || !index.filters || !index.walk ||
        rows.count < kScanBlock)
        return {};
    const std::optional<QueryBounds> b = bounds_of_query(index, query);
    if (!b) return {};
    const QueryPrep& prep = b->prep;
    const BoundFilter& f = b->filter;
    const float cut = b->margin.cut_for(radius_sq);
    if (!(cut < INFINITY)) return {};
    // A row whose approximate bound is above the cut has a distance above the radius
    // (§8.3), unless it is loose. An even sample says first whether few rows stay.
    if (!few_rows_at_most(index, prep, f, cut, n, kMostRowsRead)) return {};
    const Slices slices = Slices::for_team(n, int64_t(index.R) + 8);
    std::vector<std::vector<int32_t>> left(static_cast<size_t>(slices.count));
    for_each_slice_block(slices, [&](int64_t s, int64_t first, int64_t count) {
        float approx[kScanBlock];
        approx_bounds_of(index, prep, f, first, count, approx);
        // Past the first rows almost every bound is above the cut and almost no row is
        // loose: the compare takes four rows at a time (a NaN bound rules nothing out),
        // the loose bits a word at a time. The rows need no order: their keys are sorted.
        std::vector<int32_t>& mine = left[size_t(s)];
        const __m128 cut4 = _mm_set1_ps(cut);
        int64_t r = 0;
        for (; r + 4 <= count; r += 4)
            for (int bits = _mm_movemask_ps(_mm_cmpngt_ps(_mm_loadu_ps(approx + r), cut4)); bits;
                 bits &= bits - 1)
                mine.push_back(int32_t(first + r + __builtin_ctz(bits)));
        for (; r < count; ++r)
            if (!(approx[r] > cut)) mine.push_back(int32_t(first + r));
        for (r = 0; r < count;) {
            const int64_t row = first + r;
            const int64_t span = std::min<int64_t>(64 - (row & 63), count - r);
            uint64_t bits = index.loose_rows[row >> 6] >> (row & 63);
            if (span < 64) bits &= (uint64_t(1) << span) - 1;
            for (; bits; bits &= bits - 1) {
                const int64_t at = r + __builtin_ctzll(bits);
                if (approx[at] > cut) mine.push_back(int32_t(first + at));
            }
            r += span;
        }
    });
    std::vector<int32_t> candidates;
    for (const auto& part : left) candidates.insert(candidates.end(), part.begin(), part.end());
    if (in_order)
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [&](int32_t row) { return !rows.has(row); }),
                         candidates.end());
    const int64_t count = int64_t(candidates.size());
    if (too_many_to_read(count, rows.count, kMostRowsRead)) return {};
    index.record({true, false, count, count, count});
    return keys_within_of(index, query, candidates, radius_sq);
}

}  // namespace tavrin_l2::detail
