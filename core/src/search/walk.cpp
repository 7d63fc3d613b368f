#include "search/walk.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "bounds/filters.hpp"
#include "kernels/kernels.hpp"
#include "bounds/margin_arith.hpp"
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
// A gathered row's cost in streamed bytes, per byte of the row, for the choice of a
// team: its load waits on memory latency.
constexpr int64_t kScatteredRowCost = 32;

// Rows the walk re-ranks before it has a distance to stop at: enough that the m-th
// nearest of them is usually close to the answer's.
int64_t first_helping(int32_t m) { return std::max<int64_t>(32, 4 * int64_t(m)); }

std::vector<uint64_t> sorted_keys(const TopKeys& top) {
    std::vector<uint64_t> out = top.keys();
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

float WalkMargin::cut_for(float limit) const {
    // §8.3: a row is out when even the least float distance its key allows is above
    // `limit`.
    if (!usable || !(limit < INFINITY)) return INFINITY;
    const double v = rounded_up((double(limit) + tiny) / (1.0 - relative) + margin);
    if (v >= double(FLT_MAX)) return INFINITY;
    return float_at_least(v);
}

WalkMargin walk_margin(const IndexView& index, const float* query, const QueryPrep& prep,
                       double key_margin) {
    WalkMargin w;
    const int32_t D = index.dim, R = std::min(index.R, kMaxStage1Dim);
    const double delta = index.basis_defect;
    if (D <= 0 || D * 0x1p-53 > kUnit || !(delta <= 0.25) || !(key_margin >= 0.0) ||
        !std::isfinite(key_margin))
        return w;
    const double u = kUnit, qns = prep.q_norm_sq, qr = prep.q_resid_norm,
                 qqe = prep.q_quant_err;
    if (!std::isfinite(qns) || !std::isfinite(qr) || !std::isfinite(qqe)) return w;

    // The query's squared norm: exact squares, a double sum within D 2^-53 of it (§8.1).
    double q_sq = 0.0;
    for (int32_t t = 0; t < D; ++t) {
        if (!std::isfinite(query[t])) return w;
        q_sq += double(query[t]) * double(query[t]);
    }
    const double Q = rounded_up(std::sqrt(q_sq * (1.0 + D * 0x1p-52)));
    double p_sq = 0.0, p_abs = 0.0, step_p = 0.0, half_step_p = 0.0;
    for (int32_t j = 0; j < R; ++j) {
        const double p = prep.qproj[j], s = index.scales[j];
        if (!std::isfinite(p)) return w;
        p_sq += p * p;
        p_abs += std::fabs(p);
        step_p += std::fabs(s * p);
        half_step_p += std::fabs(double(0.5f * index.scales[j]) * p);
    }
    const double Pn = rounded_up(std::sqrt(rounded_up(p_sq))), P1 = rounded_up(p_abs);
    const double S = rounded_up(step_p), QQ = rounded_up(half_step_p);

    // §8.1: the basis, the largest norms, the projections' rounding.
    const double Gamma = rounded_up(delta / (1.0 - delta));
    const double b_max = rounded_up(std::sqrt(1.0 + delta));
    const double N = index.max_norm, RN = index.max_resid_norm;
    const double X = rounded_up(N * (1.0 + gamma_of(2.0 * D + 2)));
    const double Y = b_max * X, Yq = b_max * Q, root_R = std::sqrt(double(R)) * (1.0 + u);
    const double tau_x = gamma_of(D) * b_max * X + D * kEta;
    const double tau_q = gamma_of(D) * b_max * Q + D * kEta;
    const double q_norm_err = std::fabs(qns - q_sq) + q_sq * (D + 8) * 0x1p-52 + kEta;

    // §8.2: the residuals' squared norms, as far as the stored ones may understate them.
    const double y_max = Y + root_R * tau_x;
    const double A_x = Gamma * Y * Y + gamma_of(D + 2) * X * X + gamma_of(R + 1) * y_max * y_max +
                       2.0 * y_max * root_R * tau_x + 5.0 * u * RN * RN;
    const double A_q = Gamma * Yq * Yq + q_norm_err + gamma_of(R + 1) * Pn * Pn +
                       2.0 * Pn * root_R * tau_q + 5.0 * u * qr * qr;
    const double floor = index.loose_resid_floor;
    const double ex = floor > 0.0 ? std::min(std::sqrt(A_x), A_x / (2.0 * floor)) : std::sqrt(A_x);
    const double eq = qr > 0.0 ? std::min(std::sqrt(A_q), A_q / (2.0 * qr)) : std::sqrt(A_q);

    // §8.2: the inner product beyond what the bound allows for.
    const double extra = std::max(0.0, QQ - qqe) + 260.0 * u * S + tau_x * P1 + Y * root_R * tau_q +
                         Gamma * Y * Yq + RN * eq + qr * ex + ex * eq;
    const double real_gap = gamma_of(D + 2) * X * X + q_norm_err + 2.0 * extra;

    // §8.3: the float bound against its formula in real arithmetic.
    const double codes_max = 128.0, c5 = double(1e-5f);
    const double m1 = gamma_of(R + 1) * codes_max * S + 2.0 * R * kEta;
    const double dot_max = codes_max * S * (1.0 + gamma_of(R + 2)) + (2.0 * R + 1) * kEta;
    const double chain_max = qr * RN * (1.0 + u) + kEta + dot_max + qqe + c5;
    const double norm_sq_max = N * N * (1.0 + u);
    const double a2_max = (norm_sq_max + qns) * (1.0 + u);
    const double tail = 8.0 * u * std::pow(1.0 + u, 3) * chain_max + u * a2_max;
    const double float_gap =
        tail + 2.01 * u * (norm_sq_max + qns) + 2.0 * u * qr * RN + 2.0 * m1 + 4.0 * kEta;

    const double margin = rounded_up(key_margin + float_gap + real_gap, 4.0 * D + 4.0 * R + 64);
    if (!std::isfinite(margin) || a2_max + 2.0 * chain_max + margin > kMagnitudeLimit ||
        q_sq > kMagnitudeLimit)
        return w;
    w.usable = true;
    w.margin = margin;
    w.relative = gamma_of(D + 2);
    w.tiny = 2.0 * D * kEta;
    return w;
}

Walker::Walker(const IndexView& index, const float* query, const WalkMargin& margin, int32_t m)
    : index_(index),
      query_(query),
      margin_(margin),
      m_(std::max(m, 0)),
      top_(std::max(m, 0)),
      byte_query_(kernels::query_as_bytes(query, index.dim, qbytes_)) {}

float Walker::cut() const {
    const float limit = top_.entry_limit();
    return limit < INFINITY ? margin_.cut_for(limit) : INFINITY;
}

std::vector<uint64_t> Walker::answer() const { return sorted_keys(top_); }

void distances_of_rows(const IndexView& index, const float* query, const uint8_t* qbytes,
                       const int32_t* rows, int64_t count, uint64_t* keys) {
    const int32_t dim = index.dim;
    const kernels::KernelTable& kt = kernels::active_table();
    // A scattered row costs its latency, far more than streaming its bytes: a few
    // hundred of them are worth a team.
    scan_to_keys(
        keys, count, kScatteredRowCost * dim,
        [&](int64_t at, int64_t c, float* out) {
            if (qbytes)
                kt.l2_sq_gather_u8(index.data, rows + at, c, dim, qbytes, out);
            else
                kt.l2_sq_gather(index.data, rows + at, c, dim, query, out);
        },
        [&](int64_t p) { return rows[p]; });
}

std::vector<uint64_t> distance_keys(const IndexView& index, const float* query,
                                    const std::vector<int32_t>& rows) {
    uint8_t qbytes[kernels::kMaxByteQueryDim];
    const bool byte_query = kernels::query_as_bytes(query, index.dim, qbytes);
    std::vector<uint64_t> keys(rows.size());
    distances_of_rows(index, query, byte_query ? qbytes : nullptr, rows.data(),
                      int64_t(rows.size()), keys.data());
    return keys;
}

void Walker::rerank(const int32_t* rows, int64_t count) {
    scored_.resize(static_cast<size_t>(count));
    distances_of_rows(index_, query_, byte_query_ ? qbytes_ : nullptr, rows, count,
                      scored_.data());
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
            const int64_t kept_by_cut =
                left > 4 * kLongestWalkChunk ? std::count_if(keys.begin() + first, keys.end(), under) : 0;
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
                                   std::vector<uint64_t>& keys, const WalkMargin& margin,
                                   int32_t m, int64_t& walked, int64_t enough,
                                   double key_margin) {
    Walker walker(index, query, margin, m);
    walker.walk(keys, true, enough, key_margin);
    walked += walker.walked;
    return walker.answer();
}

}  // namespace tavrin_l2::detail
