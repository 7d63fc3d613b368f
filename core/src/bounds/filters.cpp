#include "bounds/filters.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "bounds/margin_arith.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

float float_at_least(double x) {
    float f = static_cast<float>(x);
    if (double(f) < x) f = std::nextafter(f, INFINITY);
    return f;
}

float float_at_most(double x) {
    float f = static_cast<float>(x);
    if (double(f) > x) f = std::nextafter(f, -INFINITY);
    return f;
}

BoundFilter make_bound_filter(const BoundInputs& in) {
    BoundFilter f;
    const int32_t R = std::clamp(in.stage1_dim, 0, kMaxStage1Dim);
    if (!std::isfinite(in.q_norm_sq) || !std::isfinite(in.q_resid_norm) ||
        !std::isfinite(in.q_quant_err)) {
        return f;
    }
    // P = sum_j |s_j qproj_j| and the largest term; every product of two floats is
    // exact in double (§2.2).
    double P = 0.0, largest = 0.0;
    for (int32_t j = 0; j < R; ++j) {
        if (!std::isfinite(in.qproj[j])) return f;
        const double a = std::fabs(double(in.scales[j]) * double(in.qproj[j]));
        P += a;
        largest = std::max(largest, a);
    }
    // The smallest step whose weights all fit kMaxWeight (§2.2).
    const double step = largest > 0.0 ? double(float_at_least(largest / kernels::kMaxWeight)) : 1.0;
    if (!(step > 0.0) || !std::isfinite(step)) return f;
    double Pw = 0.0, miss = 0.0;
    for (int32_t j = 0; j < R; ++j) {
        const double target = double(in.scales[j]) * double(in.qproj[j]);
        const double w = std::clamp(std::rint(target / step), -double(kernels::kMaxWeight),
                                    double(kernels::kMaxWeight));
        f.weights[j] = static_cast<int16_t>(w);
        Pw += std::fabs(w) * step;
        miss += std::fabs(w * step - target);  // w * step is exact: 15 + 24 bits
    }

    const double u = kUnit;
    const double codes_max = 128.0;  // |code| <= 128, saturated codes included (§2.1)
    // §2.3: the float dot term against the real sum_j v_j s_j qproj_j.
    const double m1 = gamma_of(R + 1) * codes_max * P + 2.0 * R * kEta;
    // §2.4: the integer dot term against the same real sum.
    const double m2 = gamma_of(2) * codes_max * Pw + kEta + codes_max * miss;
    // §2.5: the tail's rounding, uniform over the rows through the largest norms.
    const double dot_max =
        codes_max * std::max(P, Pw) * (1.0 + gamma_of(R + 2)) + (2.0 * R + 1) * kEta;
    const double e1_max = double(in.q_resid_norm) * double(in.max_resid_norm) * (1.0 + u) + kEta;
    const double chain_max = e1_max + dot_max + double(in.q_quant_err) + double(1e-5f);
    const double norm_sq_max = double(in.max_norm) * double(in.max_norm) * (1.0 + u);
    const double a2_max = (norm_sq_max + double(in.q_norm_sq)) * (1.0 + u);
    const double tail = 8.0 * u * std::pow(1.0 + u, 3) * chain_max + u * a2_max;
    const double margin = rounded_up(2.0 * (m1 + m2) + 2.0 * tail, 2.0 * R + 64);

    if (!std::isfinite(margin) || a2_max + 2.0 * chain_max + margin > kMagnitudeLimit) return f;
    f.step = static_cast<float>(step);
    f.margin = margin;
    f.usable = true;
    return f;
}

DistanceFilter make_distance_filter(const float* q, int32_t dim, float max_norm, int16_t* weights) {
    DistanceFilter f;
    f.dim = dim;
    f.weights = weights;
    if (dim <= 0 || dim > kernels::kMaxExactNormDim) return f;
    // 255 * sum_t |w_t| < 2^31 keeps every partial sum of the row dot in an int32.
    const double w_max =
        std::min<double>(kernels::kMaxWeight, std::floor(2147483647.0 / (255.0 * dim)));
    double largest = 0.0, q_sq = 0.0;
    for (int32_t t = 0; t < dim; ++t) {
        if (!std::isfinite(q[t])) return f;
        largest = std::max(largest, std::fabs(double(q[t])));
        q_sq += double(q[t]) * double(q[t]);  // exact squares, rounded sum (§3.2)
    }
    const double step = largest > 0.0 ? double(float_at_least(largest / w_max)) : 1.0;
    if (!(step > 0.0) || !std::isfinite(step)) return f;
    double miss_sq = 0.0;
    for (int32_t t = 0; t < dim; ++t) {
        const double w = std::clamp(std::rint(double(q[t]) / step), -w_max, w_max);
        weights[t] = static_cast<int16_t>(w);
        const double miss = w * step - double(q[t]);
        miss_sq += miss * miss;
    }

    const double u = kUnit;
    const double miss_norm = rounded_up(std::sqrt(miss_sq), dim);
    const double q_norm = rounded_up(std::sqrt(q_sq), dim);
    // §3.1: the largest real row norm from the largest stored one.
    const double x_max = rounded_up(double(max_norm) * (1.0 + gamma_of(2.0 * dim + 2)));
    const double span = x_max + q_norm + miss_norm;
    // §3.2: |approximate distance - real squared distance|.
    const double margin = rounded_up(2.0 * x_max * miss_norm + gamma_of(dim + 2) * x_max * x_max +
                                     5.0 * u * span * span + 4.0 * kEta);
    // §3.2 assumes the double sum of the squares is within u of its real value.
    if (dim * 0x1p-53 > u) return f;
    if (!std::isfinite(margin) || span * span + margin > kMagnitudeLimit) return f;

    f.step = static_cast<float>(step);
    f.twice_step = 2.0f * f.step;
    f.q_norm_sq = static_cast<float>(q_sq);
    f.margin = margin;
    f.relative = gamma_of(dim + 2);
    f.tiny = 2.0 * dim * kEta;
    f.usable = true;
    return f;
}

float DistanceFilter::cut_for(float limit) const {
    // §3.3: a row is out when even the least float distance its interval allows is
    // above `limit`.
    if (!(limit < INFINITY)) return INFINITY;
    const double v = rounded_up((double(limit) + tiny) / (1.0 - relative) + margin);
    if (v >= double(FLT_MAX)) return INFINITY;
    return float_at_least(v);
}

}  // namespace tavrin_l2::detail
