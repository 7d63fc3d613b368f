#include "index/basis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "bounds/margin_arith.hpp"

namespace tavrin_l2::detail {

Mt19937::Mt19937(uint32_t seed) {
    state_[0] = seed;
    for (uint32_t k = 1; k < 624; ++k) {
        const uint32_t prev = state_[k - 1];
        state_[k] = 1812433253u * (prev ^ (prev >> 30)) + k;
    }
    position_ = 624;
}

void Mt19937::twist() {
    constexpr uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu, kMatrix = 0x9908b0dfu;
    for (int k = 0; k < 624; ++k) {
        const uint32_t y = (state_[k] & kUpper) | (state_[(k + 1) % 624] & kLower);
        state_[k] = state_[(k + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
    position_ = 0;
}

uint32_t Mt19937::next() {
    if (position_ >= 624) twist();
    uint32_t y = state_[position_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

float NormalDeviates::uniform_from(uint32_t w) {
    // float(w) rounds to nearest even; the scaling by 2^-32 is exact. Outputs that
    // round up to 2^32 would give 1.0, so they take the largest single below 1.
    const float u = static_cast<float>(w) * 0x1p-32f;
    return u >= 1.0f ? 0x1.fffffep-1f : u;
}

float NormalDeviates::next() {
    if (has_cached_) {
        has_cached_ = false;
        return cached_;
    }
    float x, y, r2;
    do {
        const float a = uniform_from(gen_.next());
        const float b = uniform_from(gen_.next());
        x = (a + a) - 1.0f;
        y = (b + b) - 1.0f;
        const float xx = x * x;
        const float yy = y * y;
        r2 = xx + yy;
    } while (r2 > 1.0f || r2 == 0.0f);
    const float log_r2 = std::log(r2);  // the float overload: logf
    const float f = std::sqrt((-2.0f * log_r2) / r2);
    cached_ = x * f;
    has_cached_ = true;
    return y * f;
}

void draw_basis(int32_t dim, int32_t stage1_dim, int32_t seed, float* proj) {
    if (dim <= 0 || stage1_dim <= 0) return;
    // The seed is the wrapped 32-bit sum, read as unsigned.
    const uint32_t w0 = static_cast<uint32_t>(seed) + static_cast<uint32_t>(stage1_dim);
    NormalDeviates normal(w0);
    const int64_t d = dim;
    for (int64_t i = 0; i < stage1_dim; ++i) {
        float* v = proj + i * d;
        for (int64_t t = 0; t < d; ++t) v[t] = normal.next();
        for (int64_t j = 0; j < i; ++j) {
            const float* p = proj + j * d;
            float dot = 0.0f;
            for (int64_t t = 0; t < d; ++t) dot += v[t] * p[t];
            for (int64_t t = 0; t < d; ++t) v[t] = v[t] - p[t] * dot;
        }
        float sum_sq = 0.0f;
        for (int64_t t = 0; t < d; ++t) sum_sq += v[t] * v[t];
        const float norm = std::sqrt(sum_sq);
        // A row that rounding left (almost) empty stays as it is rather than being
        // blown up to a unit vector of noise.
        if (norm > 1e-10f) {
            for (int64_t t = 0; t < d; ++t) v[t] = v[t] / norm;
        }
    }
}

std::shared_ptr<const SeededBasis> seeded_basis(int32_t dim, int32_t stage1_dim, int32_t seed) {
    struct Kept {
        int32_t dim, stage1_dim, seed;
        std::shared_ptr<const SeededBasis> basis;
    };
    constexpr int64_t kMostKeptFloats = int64_t(1) << 20;
    static std::mutex mutex;
    static std::array<Kept, 4> kept{};
    static size_t next = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Kept& k : kept)
            if (k.basis && k.dim == dim && k.stage1_dim == stage1_dim && k.seed == seed)
                return k.basis;
    }
    auto drawn = std::make_shared<SeededBasis>();
    const int64_t count = int64_t(std::max(stage1_dim, 0)) * std::max(dim, 0);
    drawn->proj.assign(size_t(count), 0.0f);
    draw_basis(dim, stage1_dim, seed, drawn->proj.data());
    drawn->defect = basis_defect(drawn->proj.data(), dim, stage1_dim);
    if (count <= kMostKeptFloats) {
        std::lock_guard<std::mutex> lock(mutex);
        kept[next] = {dim, stage1_dim, seed, drawn};
        next = (next + 1) % kept.size();
    }
    return drawn;
}

double basis_defect(const float* proj, int32_t dim, int32_t stage1_dim) {
    const int64_t R = stage1_dim > 0 ? stage1_dim : 0, D = dim > 0 ? dim : 0;
    // Each product of two floats is exact in double; a sum of D of them is within
    // D 2^-53 of the sum of their magnitudes, itself at most ||b_i|| ||b_j||.
    std::vector<double> norm(static_cast<size_t>(R));
    for (int64_t i = 0; i < R; ++i) {
        double s = 0.0;
        for (int64_t t = 0; t < D; ++t) s += double(proj[i * D + t]) * double(proj[i * D + t]);
        norm[size_t(i)] = std::sqrt(s);
    }
    // The Frobenius norm bounds the spectral norm.
    double frobenius_sq = 0.0;
    for (int64_t i = 0; i < R; ++i) {
        for (int64_t j = 0; j < R; ++j) {
            double g = 0.0;
            for (int64_t t = 0; t < D; ++t) g += double(proj[i * D + t]) * double(proj[j * D + t]);
            const double off =
                std::fabs(g - (i == j ? 1.0 : 0.0)) +
                rounded_up(double(D + 2) * 0x1p-52 * norm[size_t(i)] * norm[size_t(j)]);
            frobenius_sq += off * off;
        }
    }
    const double defect = rounded_up(std::sqrt(frobenius_sq), double(R * R + 8));
    return std::isfinite(defect) ? defect : INFINITY;
}

}  // namespace tavrin_l2::detail
