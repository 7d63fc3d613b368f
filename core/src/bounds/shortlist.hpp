// From approximate values with a uniform margin to an exact selection.
//
// Each row has an approximate value c with |exact - c| <= margin. To find the `want`
// rows with the smallest exact (value, index) keys, a search keeps, per thread, a
// shortlist of the rows that can still be among them, then settles the shortlists:
// rows certainly in need no exact value, rows certainly out are dropped, and only the
// band between the two gets its exact value (docs/exactness.md §4).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/pair_order.hpp"

namespace tavrin_l2::detail {

class Shortlist {
public:
    // Keys a list holds before it compacts: room for `want` and the band, and enough
    // beyond them that compacting (a selection over the whole list) happens rarely.
    static int64_t capacity_for(int64_t want) { return std::max<int64_t>(4 * want, want + 2048); }

    // start_cut: rows with a larger approximate value are not kept at all (+inf: none
    // is ruled out before the list first fills). rows: how many rows the list will
    // be offered at most, which bounds its memory.
    Shortlist(int64_t want, double margin, float start_cut, int64_t rows);

    // Offers rows first .. first + count - 1 (or rows[0 .. count) when given) with
    // approximate values approx[0 .. count).
    void offer(const float* approx, int64_t count, int64_t first, const int32_t* rows = nullptr);
    // The same for the rows among first .. first + count - 1 whose byte in keep[0 ..
    // count) is not zero: the keys and their order are those of offering the kept rows
    // alone, at the cost of a look at the mask for the rows under the cut only.
    void offer_kept(const float* approx, int64_t count, int64_t first, const uint8_t* keep);

    // Offers one row; its value has passed the test value <= cut() already or not.
    void offer_one(float approx, int32_t row) {
        if (!(approx <= cut_) || want_ <= 0) return;
        keys_.push_back(pair_key(approx, row));
        if (keys_.size() >= capacity_) compact();
    }

    // Rows above this value are out (it only ever decreases).
    float cut() const { return cut_; }

    // (approximate value, index) keys of the rows kept, in no particular order.
    std::vector<uint64_t>& keys() { return keys_; }

private:
    void compact();

    int64_t want_;
    double margin_;
    float cut_;  // rows with a larger approximate value are out
    size_t capacity_;
    std::vector<uint64_t> keys_;
};

struct Settled {
    bool certified = false;           // false: the margins did not add up; use the plain path
    std::vector<int32_t> in;          // certainly among the `want`, exact value not computed
    std::vector<uint64_t> in_approx;  // the same rows' (approximate value, index) keys
    std::vector<uint64_t> band;       // the rest of the `want`: exact (value, index) keys
};

// Settles the concatenated shortlist keys of every thread. exact(ids, count, out)
// writes the exact values of rows ids[0 .. count).
template <typename ExactValues>
Settled settle(std::vector<uint64_t>& approx_keys, int64_t want, double margin, ExactValues exact);

// A cut to start every shortlist with, estimated from the approximate values of an
// even sample of the rows: about the value below which `want` of all n rows lie, a
// little above it. Returns +inf when a sample would not help. Only an estimate: the
// caller keeps its promise by checking afterwards that at least `want` shortlisted
// rows lie at or below `estimate` (and scanning again without it if not).
struct CutEstimate {
    float estimate = INFINITY;   // the estimated value of the want-th smallest row
    float start_cut = INFINITY;  // estimate + 2 margin, rounded up
};
// min_want: below it the churn costs less than the sample (which a batch pays per
// query, without the single search's second thread).
template <typename ApproxValues>
CutEstimate estimate_cut(int64_t n, int64_t want, double margin, ApproxValues approx_values,
                         int64_t min_want = 1024);
CutEstimate cut_from_sample(std::vector<float>& sample, int64_t n, int64_t want, double margin);

// Whether shortlists started with the estimate's cut kept all they must: at least
// `want` of their rows lie at or below the estimate (§4.3).
bool estimate_held(const std::vector<uint64_t>& keys, const CutEstimate& e, int64_t want);

// Rows of the shortlists with an approximate value below `lo` are certainly among the
// `want` smallest exact keys, and rows above `hi` certainly not (§4.2). The keys must
// number at least `want`.
struct RankCuts {
    float lo, hi;
};
RankCuts cuts_at_rank(const std::vector<uint64_t>& approx_keys, int64_t want, double margin);

// The non-template part of settle: splits the keys into certain and band rows.
struct Split {
    bool certified = false;
    std::vector<int32_t> in, band;
    std::vector<uint64_t> in_approx;  // the approximate keys of `in`, in its order
};
Split split_at_cut(std::vector<uint64_t>& approx_keys, int64_t want, double margin);

// Keeps the `need` smallest of `band_keys`, in no particular order.
void keep_smallest(std::vector<uint64_t>& band_keys, int64_t need);

template <typename ExactValues>
Settled settle(std::vector<uint64_t>& approx_keys, int64_t want, double margin, ExactValues exact) {
    Settled out;
    Split split = split_at_cut(approx_keys, want, margin);
    if (!split.certified) return out;
    std::vector<float> values(split.band.size());
    exact(split.band.data(), int64_t(split.band.size()), values.data());
    out.band.resize(split.band.size());
    for (size_t p = 0; p < split.band.size(); ++p) out.band[p] = pair_key(values[p], split.band[p]);
    const int64_t need = want - int64_t(split.in.size());
    if (need < 0 || need > int64_t(out.band.size())) return out;
    keep_smallest(out.band, need);
    out.in = std::move(split.in);
    out.in_approx = std::move(split.in_approx);
    out.certified = true;
    return out;
}

template <typename ApproxValues>
CutEstimate estimate_cut(int64_t n, int64_t want, double margin, ApproxValues approx_values,
                         int64_t min_want) {
    // Small selections churn little without an estimate; large fractions of n gain
    // nothing from one. The sample is at most an eighth of the rows, in blocks of 256
    // spread evenly over them, and no larger than it takes to expect about 512 sampled
    // values below the cut: selecting in a larger sample would cost more than its
    // closer estimate saves.
    constexpr int64_t kBlockRows = 256;
    // A small selection needs only a loose cut, a few times `want` up: its lists soon
    // compact down from it, and a quarter of the sample costs a quarter as much.
    const int64_t most = std::min<int64_t>(want < 4096 ? 32 : 128, n / (8 * kBlockRows));
    if (want < min_want || most < 16 || want * 4 > n) return {};
    const int64_t blocks =
        std::clamp<int64_t>((2 * n + want - 1) / std::max<int64_t>(want, 1), 16, most);
    std::vector<float> sample(size_t(blocks * kBlockRows));
    for (int64_t b = 0; b < blocks; ++b)
        approx_values(b * (n / blocks), kBlockRows, sample.data() + b * kBlockRows);
    return cut_from_sample(sample, n, want, margin);
}

}  // namespace tavrin_l2::detail
