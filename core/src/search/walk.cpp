#include "search/walk.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "bounds/filters.hpp"
#include "common/pair_order.hpp"
#include "common/scan.hpp"
#include "common/select.hpp"
#include "common/value_buckets.hpp"

namespace tavrin_l2::detail {
namespace {

// Rows the walk re-ranks between two looks at its cut, at first and at most: few, so
// the walk stops soon after the cut passes it, and enough for a team and for the
// gather kernel's prefetching.
constexpr int64_t kWalkChunk = 256;
constexpr int64_t kLongestWalkChunk = 1024;

// Rows the walk re-ranks before it has a distance to stop at: enough that the m-th
// nearest of them is usually close to the answer's.
int64_t first_helping(int32_t m) { return std::max<int64_t>(32, 4 * int64_t(m)); }

std::vector<uint64_t> sorted_keys(const TopKeys& top) {
    std::vector<uint64_t> out = top.keys();
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

Walker::Walker(const IndexView& index, const float* query, const WalkMargin& margin, int32_t m)
    : index_(index),
      query_(query, index.dim),
      margin_(margin),
      m_(std::max(m, 0)),
      top_(std::max(m, 0)) {}

float Walker::cut() const {
    const float limit = top_.entry_limit();
    return limit < INFINITY ? margin_.cut_for(limit) : INFINITY;
}

std::vector<uint64_t> Walker::answer() const { return sorted_keys(top_); }

void Walker::rerank(const int32_t* rows, int64_t count) {
    scored_.resize(static_cast<size_t>(count));
    distance_keys_of(index_, query_, rows, count, scored_.data());
    for (uint64_t key : scored_) top_.offer(key);
    walked += count;
}

void Walker::rerank_keys(const uint64_t* keys, int64_t count) {
    rows_.resize(static_cast<size_t>(count));
    for (int64_t r = 0; r < count; ++r) rows_[size_t(r)] = key_index(keys[r]);
    rerank(rows_.data(), count);
}

void Walker::walk(std::vector<uint64_t>& keys, bool loose_first, int64_t enough,
                  double key_margin) {
    if (m_ == 0) return;
    const int64_t size = int64_t(keys.size());
    // Loose rows to the front: their bound says nothing, and each is re-ranked.
    int64_t pos = 0;
    if (loose_first)
        for (int64_t r = 0; r < size; ++r)
            if (index_.loose(key_index(keys[size_t(r)])))
                std::swap(keys[size_t(pos++)], keys[size_t(r)]);
    rerank_keys(keys.data(), pos);
    if (pos == size) return;
    // Sorting the candidates would cost more than the walk saves: spread them over
    // buckets of value instead.
    const int64_t count = size - pos;
    float lo, hi;
    value_range(count, [&](int64_t r) { return key_value(keys[size_t(pos + r)]); }, lo, hi);
    const ValueBuckets spread_by = ValueBuckets::over(lo, hi, count / 4);
    const int64_t buckets = spread_by.count;
    std::vector<int32_t> bucket(static_cast<size_t>(count));
    std::vector<int64_t> starts(size_t(buckets + 1), 0);
    for (int64_t r = 0; r < count; ++r) {
        bucket[size_t(r)] = int32_t(spread_by.of(key_value(keys[size_t(pos + r)])));
        ++starts[size_t(bucket[size_t(r)] + 1)];
    }
    for (int64_t b = 0; b < buckets; ++b) starts[size_t(b + 1)] += starts[size_t(b)];
    std::vector<uint64_t> spread(static_cast<size_t>(count));
    std::vector<int64_t> next(starts.begin(), starts.end() - 1);
    for (int64_t r = 0; r < count; ++r)
        spread[size_t(next[size_t(bucket[size_t(r)])]++)] = keys[size_t(pos + r)];
    std::copy(spread.begin(), spread.end(), keys.begin() + pos);
    // At least `enough` rows have a value at most the largest of the bucket where the
    // count reaches `enough`, so an exact value at most that plus the margin; a key
    // more than twice the margin above it belongs to a row with a larger exact value
    // than all of them, outside the set that counts.
    float beyond = INFINITY;
    if (enough >= 1 && enough <= count) {
        const int64_t b =
            std::upper_bound(starts.begin(), starts.end(), enough - 1) - starts.begin() - 1;
        float most = -INFINITY;
        for (int64_t r = pos + starts[size_t(b)]; r < pos + starts[size_t(b + 1)]; ++r)
            most = std::max(most, key_value(keys[size_t(r)]));
        if (std::isfinite(most)) {
            // The sum in double, raised past its rounding whatever its sign.
            const double sum = double(most) + 2.0 * key_margin;
            beyond = float_at_least(sum + std::fabs(sum) * 0x1p-50 + 0x1p-140);
        }
    }

    // Whole buckets at a time. Until m distances are known there is nothing to stop
    // at, and every row of a group is re-ranked; after that only the rows of a group
    // still at or under the cut (§8.3), and a group with none ends the walk: every
    // later key is at least as large as each of its keys. The cut only falls, so a
    // row once above it stays out.
    int64_t least = first_helping(m_);
    bool looked_ahead = false;
    for (int64_t b = 0; b < buckets;) {
        int64_t e = b + 1;
        while (e < buckets && starts[size_t(e)] - starts[size_t(b)] < least) ++e;
        const int64_t first = pos + starts[size_t(b)], last = pos + starts[size_t(e)];
        int64_t kept = last;
        const float by_distance = cut();
        const float cut_now = std::min(by_distance, beyond);
        if (by_distance < INFINITY && !looked_ahead) {
            // When the first cut keeps most of many rows left, the walk would re-rank
            // nearly all of them in many small groups: re-rank them in one.
            looked_ahead = true;
            const auto under = [&](uint64_t key) { return !(key_value(key) > cut_now); };
            const int64_t left = size - first;
            const int64_t kept_by_cut = left > 4 * kLongestWalkChunk
                                            ? std::count_if(keys.begin() + first, keys.end(), under)
                                            : 0;
            if (2 * kept_by_cut > left) {
                const int64_t end =
                    std::partition(keys.begin() + first, keys.end(), under) - keys.begin();
                rerank_keys(keys.data() + first, end - first);
                return;
            }
        }
        if (cut_now < INFINITY) {
            kept = first;
            for (int64_t r = first; r < last; ++r)
                if (!(key_value(keys[size_t(r)]) > cut_now))
                    std::swap(keys[size_t(kept++)], keys[size_t(r)]);
            if (kept == first && first < last) break;
        }
        rerank_keys(keys.data() + first, kept - first);
        // Groups grow while the walk goes on: a long walk then pays for few teams,
        // and one that stops soon overshoots by little.
        least = std::clamp<int64_t>(2 * least, kWalkChunk, kLongestWalkChunk);
        b = e;
    }
}

std::vector<uint64_t> walk_nearest(const IndexView& index, const float* query,
                                   std::vector<uint64_t>& keys, const WalkMargin& margin, int32_t m,
                                   int64_t& walked, int64_t enough, double key_margin) {
    Walker walker(index, query, margin, m);
    walker.walk(keys, true, enough, key_margin);
    walked += walker.walked;
    return walker.answer();
}

}  // namespace tavrin_l2::detail
