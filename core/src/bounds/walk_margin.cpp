/*
 * Bounds how far a row's walk key may lie above its real squared distance to the query, and turns
 * a limit on the float distance into a cut on the keys. Sums over the query come first, then error
 * terms for the basis, the projections, the residual norms and the float arithmetic, which are
 * added to the caller's key margin. Every early return hands back a WalkMargin with usable still
 * false, for which cut_for answers +inf and so rules nothing out.
 */
#include "bounds/walk_margin.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "bounds/filters.hpp"
#include "bounds/margin_arith.hpp"

namespace tavrin_l2::detail {

float WalkMargin::cut_for(float limit) const {
    // §8.3: a row is out when even the least float distance its key allows is above
    // `limit`.
    if (!usable || !(limit < INFINITY)) return INFINITY;
    // Inverts the two error steps in turn: a float distance of at most `limit` allows a real one
    // up to (limit + tiny) / (1 - relative), and the key may exceed that by margin. With limit
    // 100, margin 0.5 and the other two terms negligible, keys above about 100.5 are out.
    const double v = rounded_up((double(limit) + tiny) / (1.0 - relative) + margin);
    if (v >= double(FLT_MAX)) return INFINITY;
    return float_at_least(v);
}

WalkMargin walk_margin(const IndexView& index, const float* query, const QueryPrep& prep,
                       double key_margin) {
    WalkMargin w;
    const int32_t D = index.dim, R = std::min(index.R, kMaxStage1Dim);
    const double delta = index.basis_defect;
    // The negated comparisons also turn away a NaN defect or key margin. A defect of at most 0.25
    // keeps the divisor 1 - delta below at 0.75 or more.
    if (D <= 0 || D * 0x1p-53 > kUnit || !(delta <= 0.25) || !(key_margin >= 0.0) ||
        !std::isfinite(key_margin))
        return w;
    const double u = kUnit, qns = prep.q_norm_sq, qr = prep.q_resid_norm, qqe = prep.q_quant_err;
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
    // The prepared norm's error is measured against the sum formed here, not assumed; the second
    // term covers the rounding of q_sq itself.
    const double q_norm_err = std::fabs(qns - q_sq) + q_sq * (D + 8) * 0x1p-52 + kEta;

    // §8.2: the residuals' squared norms, as far as the stored ones may understate them.
    const double y_max = Y + root_R * tau_x;
    const double A_x = Gamma * Y * Y + gamma_of(D + 2) * X * X + gamma_of(R + 1) * y_max * y_max +
                       2.0 * y_max * root_R * tau_x + 5.0 * u * RN * RN;
    const double A_q = Gamma * Yq * Yq + q_norm_err + gamma_of(R + 1) * Pn * Pn +
                       2.0 * Pn * root_R * tau_q + 5.0 * u * qr * qr;
    const double floor = index.loose_resid_floor;
    // A squared norm r * r understated by A puts the root off by at most sqrt(A), and by at most A
    // / (2r) when r > 0. With A = 0.01 and r = 10 that is 0.0005 instead of 0.1. A zero floor
    // leaves only the first form.
    const double ex = floor > 0.0 ? std::min(std::sqrt(A_x), A_x / (2.0 * floor)) : std::sqrt(A_x);
    const double eq = qr > 0.0 ? std::min(std::sqrt(A_q), A_q / (2.0 * qr)) : std::sqrt(A_q);

    // §8.2: the inner product beyond what the bound allows for.
    const double extra = std::max(0.0, QQ - qqe) + 260.0 * u * S + tau_x * P1 + Y * root_R * tau_q +
                         Gamma * Y * Yq + RN * eq + qr * ex + ex * eq;
    // The inner product enters a squared distance twice, so its error counts double.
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
    // Largest magnitudes are tested before usable is set, so a margin is never handed out for
    // values beyond the limit.
    if (!std::isfinite(margin) || a2_max + 2.0 * chain_max + margin > kMagnitudeLimit ||
        q_sq > kMagnitudeLimit)
        return w;
    w.usable = true;
    w.margin = margin;
    w.relative = gamma_of(D + 2);
    w.tiny = 2.0 * D * kEta;
    return w;
}

}  // namespace tavrin_l2::detail
