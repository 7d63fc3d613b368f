#include "bounds/shortlist.hpp"

#include <algorithm>
#include <cmath>

#include "bounds/filters.hpp"
#include "common/scan.hpp"
#include "common/select.hpp"

namespace tavrin_l2::detail {
namespace {

// Approximate values around the cut, widened by a relative 2^-50 so that the double
// arithmetic that forms them can only move a row into the band, never out of it.
double widened(double x, int direction) {
    return x + direction * (std::fabs(x) * 0x1p-50 + 0x1p-140);
}

// The want-th smallest value (rank want - 1) among the keys. The keys keep their
// order, which is the scan's: rows settled in index order are read back in it.
float value_at_rank(const std::vector<uint64_t>& keys, int64_t want) {
    std::vector<uint32_t> bits(keys.size());
    for (size_t p = 0; p < keys.size(); ++p) bits[p] = uint32_t(keys[p] >> 32);
    return key_value(uint64_t(bits_at_rank(bits, want - 1)) << 32);
}

}  // namespace

Shortlist::Shortlist(int64_t want, double margin, float start_cut, int64_t rows)
    : want_(want),
      margin_(margin),
      cut_(start_cut),
      capacity_(size_t(std::max<int64_t>(1, std::min(capacity_for(want), rows + 1)))) {
    keys_.reserve(capacity_);
}

void Shortlist::offer(const float* approx, int64_t count, int64_t first, const int32_t* rows) {
    if (want_ <= 0) return;
    for_each_at_most(approx, count, cut_, [&](int64_t r) {
        keys_.push_back(pair_key(approx[r], rows ? rows[r] : int32_t(first + r)));
        if (keys_.size() >= capacity_) compact();
    });
}

void Shortlist::offer_kept(const float* approx, int64_t count, int64_t first, const uint8_t* keep) {
    if (want_ <= 0) return;
    for_each_at_most(approx, count, cut_, [&](int64_t r) {
        if (!keep[r]) return;
        keys_.push_back(pair_key(approx[r], int32_t(first + r)));
        if (keys_.size() >= capacity_) compact();
    });
}

void Shortlist::compact() {
    // The want-th smallest approximate value c_k bounds the want-th smallest exact
    // value by c_k + margin; a row whose value is above c_k + 2 margin has an exact
    // value above that, behind `want` rows of this list alone (§4.1).
    const float ck = value_at_rank(keys_, want_);
    // A start cut from a sample (§4.3) may already be lower; the cut never rises.
    cut_ = std::min(cut_, float_at_least(widened(double(ck) + 2.0 * margin_, +1)));
    keys_.erase(std::remove_if(keys_.begin(), keys_.end(),
                               [this](uint64_t key) { return key_value(key) > cut_; }),
                keys_.end());
    // A band wider than half the list would make compaction quadratic; a larger list
    // keeps it linear.
    if (keys_.size() * 2 > capacity_) {
        capacity_ = keys_.size() * 2;
        keys_.reserve(capacity_);
    }
}

CutEstimate cut_from_sample(std::vector<float>& sample, int64_t n, int64_t want, double margin) {
    // The expected count of sample values below the true cut, plus three standard
    // deviations and a tenth: the estimate misses (and costs a second scan) rarely.
    const double expected = double(want) * double(sample.size()) / double(n);
    const int64_t rank = int64_t(expected * 1.1 + 3.0 * std::sqrt(expected) + 16.0);
    if (rank >= int64_t(sample.size())) return {};
    std::vector<uint32_t> bits(sample.size());
    for (size_t p = 0; p < sample.size(); ++p) bits[p] = orderable_bits(sample[p]);
    CutEstimate e;
    e.estimate = key_value(uint64_t(bits_at_rank(bits, rank)) << 32);
    e.start_cut = float_at_least(widened(double(e.estimate) + 2.0 * margin, +1));
    return e;
}

bool estimate_held(const std::vector<uint64_t>& keys, const CutEstimate& e, int64_t want) {
    if (!(e.start_cut < INFINITY)) return true;
    int64_t below = 0;
    for (uint64_t key : keys) below += key_value(key) <= e.estimate;
    return below >= want;
}

RankCuts cuts_at_rank(const std::vector<uint64_t>& approx_keys, int64_t want, double margin) {
    // §4.2: with c_k the want-th smallest approximate value, a row with c < c_k - 2 margin
    // is among the `want` smallest exact keys, and one with c > c_k + 2 margin is not.
    const double ck = double(value_at_rank(approx_keys, want));
    return {float_at_most(widened(ck - 2.0 * margin, -1)),
            float_at_least(widened(ck + 2.0 * margin, +1))};
}

Split split_at_cut(std::vector<uint64_t>& approx_keys, int64_t want, double margin) {
    Split split;
    if (want <= 0) {
        split.certified = true;
        return split;
    }
    if (int64_t(approx_keys.size()) < want)
        return split;  // cannot happen: each list keeps its want
    const auto [lo, hi] = cuts_at_rank(approx_keys, want, margin);
    for (uint64_t key : approx_keys) {
        const float c = key_value(key);
        if (c < lo) {
            split.in.push_back(key_index(key));
            split.in_approx.push_back(key);
        } else if (c <= hi)
            split.band.push_back(key_index(key));
    }
    split.certified =
        int64_t(split.in.size()) <= want && int64_t(split.in.size() + split.band.size()) >= want;
    return split;
}

void keep_smallest(std::vector<uint64_t>& band_keys, int64_t need) {
    if (need < int64_t(band_keys.size())) {
        if (need > 0)
            std::nth_element(band_keys.begin(), band_keys.begin() + (need - 1), band_keys.end());
        band_keys.resize(size_t(need));
    }
}

}  // namespace tavrin_l2::detail
