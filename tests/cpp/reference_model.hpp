// A deliberately plain model of the index: every formula written as a loop over
// floats, one thread, full sorts, and the standard library's own random numbers.
// The optimised core must agree with it bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <tavrin_l2/tavrin_l2.hpp>

namespace reference {

// proj holds stage1_dim rows of dim floats and codes holds one row of stage1_dim bytes per
// database row, both row after row. scales has one entry per projected dimension; norms and
// resid_norms have one per database row.
struct Encoded {
    std::vector<float> proj, scales, norms, resid_norms;
    std::vector<int8_t> codes;
};

inline std::vector<float> basis(int32_t dim, int32_t r, int32_t seed) {
    std::vector<float> p(size_t(std::max(0, r)) * size_t(std::max(0, dim)));
    if (dim <= 0 || r <= 0) return p;
    // The row count is part of the seed, so a basis of 8 rows is not the start of one of 16.
    // Unsigned addition lets a negative seed wrap.
    std::mt19937 gen(uint32_t(seed) + uint32_t(r));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int32_t i = 0; i < r; ++i) {
        float* v = &p[size_t(i) * dim];
        for (int32_t t = 0; t < dim; ++t) v[t] = normal(gen);
        // Modified Gram-Schmidt: each dot product uses v as already reduced by the earlier rows.
        // Taking all dots from the original v would round differently and break bitwise agreement.
        for (int32_t j = 0; j < i; ++j) {
            const float* q = &p[size_t(j) * dim];
            float dot = 0.0f;
            for (int32_t t = 0; t < dim; ++t) dot += v[t] * q[t];
            for (int32_t t = 0; t < dim; ++t) v[t] -= q[t] * dot;
        }
        float s = 0.0f;
        for (int32_t t = 0; t < dim; ++t) s += v[t] * v[t];
        const float norm = std::sqrt(s);
        // A row with almost nothing left after the subtraction stays unscaled, which avoids
        // dividing by zero.
        if (norm > 1e-10f)
            for (int32_t t = 0; t < dim; ++t) v[t] /= norm;
    }
    return p;
}

// Rounds half away from zero, by adding half and truncating: y / s of 2.5 gives 3 and -2.5 gives
// -3. The limits are tested before the cast because converting an out-of-range float to int is
// undefined.
inline int8_t quantise(float y, float s) {
    const float z = y / s + (y >= 0.0f ? 0.5f : -0.5f);
    if (z >= 127.0f) return 127;
    if (z <= -128.0f) return -128;
    return int8_t(int(z));
}

inline Encoded encode(const std::vector<uint8_t>& db, int32_t n, const tavrin_l2::Config& c) {
    const int32_t d = c.dim, r = c.stage1_dim;
    Encoded e;
    e.proj = basis(d, r, c.seed);
    auto project = [&](int32_t i, int32_t j) {
        float y = 0.0f;
        for (int32_t t = 0; t < d; ++t)
            y += float(db[size_t(i) * d + t]) * e.proj[size_t(j) * d + t];
        return y;
    };
    std::vector<float> maxima(r, 0.0f);
    // Only the first 100000 rows set the scales, so a later row with a larger projection can clamp
    // in quantise.
    for (int32_t i = 0; i < std::min(n, 100000); ++i)
        for (int32_t j = 0; j < r; ++j) maxima[j] = std::max(maxima[j], std::fabs(project(i, j)));
    for (int32_t j = 0; j < r; ++j) {
        // The 5% headroom puts the largest sampled projection near code 121, as 127 / 1.05 is
        // about 120.95. The floor on the next line keeps an all-zero column from causing a
        // division by zero.
        const float v = (maxima[j] / 127.0f) * 1.05f;
        e.scales.push_back(v < 1e-10f ? 1e-10f : v);
    }
    for (int32_t i = 0; i < n; ++i) {
        float s = 0.0f;
        for (int32_t t = 0; t < d; ++t)
            s += float(db[size_t(i) * d + t]) * float(db[size_t(i) * d + t]);
        const float norm = std::sqrt(s);
        float total = 0.0f;
        for (int32_t j = 0; j < r; ++j) {
            const float y = project(i, j);
            total += y * y;
            e.codes.push_back(quantise(y, e.scales[j]));
        }
        // With orthonormal rows, this is the squared length outside the projection: norm 5 and a
        // projected energy of 9 leave 16, so the residual is 4. Rounding can take it below zero,
        // hence the guard before the root.
        const float m = norm * norm - total;
        e.norms.push_back(norm);
        e.resid_norms.push_back(std::sqrt(m > 0.0f ? m : 0.0f));
    }
    return e;
}

inline float l2(const uint8_t* x, const float* q, int32_t d) {
    float acc = 0.0f;
    for (int32_t t = 0; t < d; ++t) acc += (float(x[t]) - q[t]) * (float(x[t]) - q[t]);
    return acc;
}

using Pair = std::pair<float, int32_t>;  // std::pair's order is the pair order

// Equal distances are ordered by lower id: (2.0, 5), (1.0, 9), (2.0, 3) with m = 2 gives 9, 3. An
// m beyond the list returns everything, and zero or less returns nothing.
inline std::vector<int32_t> best(std::vector<Pair> pairs, int64_t m) {
    std::sort(pairs.begin(), pairs.end());
    std::vector<int32_t> out;
    for (int64_t p = 0; p < m && p < int64_t(pairs.size()); ++p) out.push_back(pairs[p].second);
    return out;
}

inline std::vector<int32_t> exact(const std::vector<uint8_t>& db, int32_t n,
                                  const tavrin_l2::Config& c, const float* q) {
    std::vector<Pair> pairs;
    for (int32_t i = 0; i < n; ++i) pairs.push_back({l2(&db[size_t(i) * c.dim], q, c.dim), i});
    return best(pairs, std::max(0, c.k));
}

// Ranks rows by an estimated lower bound on squared distance, keeps the k1 smallest and, with
// postfilter set, reorders those by true distance. A row cut at the first step cannot return,
// however near it is.
inline std::vector<int32_t> bounded(const std::vector<uint8_t>& db, int32_t n,
                                    const tavrin_l2::Config& c, const Encoded& e, const float* q) {
    const int32_t d = c.dim, r = c.stage1_dim;
    float qs = 0.0f;
    for (int32_t t = 0; t < d; ++t) qs += q[t] * q[t];
    const float q_norm_sq = std::sqrt(qs) * std::sqrt(qs);
    std::vector<float> qproj(r);
    float p2 = 0.0f, err = 0.0f;
    for (int32_t j = 0; j < r; ++j) {
        float y = 0.0f;
        for (int32_t t = 0; t < d; ++t) y += e.proj[size_t(j) * d + t] * q[t];
        qproj[j] = y;
        p2 += y * y;
    }
    const float q_resid = std::sqrt(std::max(q_norm_sq - p2, 0.0f));
    // A code that did not clamp is off by at most half a step, so this sum caps the quantisation
    // error of the dot product. It depends on the query alone and serves every row.
    for (int32_t j = 0; j < r; ++j) err += (0.5f * e.scales[j]) * std::fabs(qproj[j]);
    std::vector<Pair> bounds;
    for (int32_t i = 0; i < n; ++i) {
        float dot = 0.0f;
        for (int32_t j = 0; j < r; ++j)
            dot += (float(e.codes[size_t(i) * r + j]) * e.scales[j]) * qproj[j];
        // The residual product caps the part of the dot product outside the projection
        // (Cauchy-Schwarz). The brackets fix the order of rounding and must stay as they are.
        const float est = ((q_resid * e.resid_norms[i] + dot) + err) + 1e-5f;
        bounds.push_back({(e.norms[i] * e.norms[i] + q_norm_sq) - (est + est), i});
    }
    std::sort(bounds.begin(), bounds.end());
    // The fraction is truncated, raised to k1_min, then cut to n. With a fraction of 0.25 and
    // k1_min of 300, n = 1000 gives 300 and n = 200 gives 200.
    const int32_t k1 = std::min(n, std::max(c.k1_min, int32_t(double(n) * c.k1_fraction)));
    bounds.resize(size_t(k1));
    const int64_t m = std::min(c.k, k1);
    if (!c.postfilter) return best(bounds, m);
    std::vector<Pair> reranked;
    for (const Pair& b : bounds)
        reranked.push_back({l2(&db[size_t(b.second) * d], q, d), b.second});
    return best(reranked, m);
}

// Clustered bytes with exact duplicates, so that ties and the selection cut matter.
inline std::vector<uint8_t> clustered_db(int32_t n, int32_t dim, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> centres(size_t(16) * dim);
    // Centres stop at 199, so adding an offset of up to 55 gives at most 254, which fits a byte.
    for (auto& c : centres) c = uint8_t(gen() % 200);
    std::vector<uint8_t> db(size_t(n) * dim);
    for (int32_t i = 0; i < n; ++i) {
        if (i > 10 && gen() % 50 == 0) {  // a duplicate of an earlier row
            // The source is below i, so it is already filled and does not overlap the target. The
            // copy ties with it at every query, leaving only the id to order them.
            const int32_t src = int32_t(gen() % uint32_t(i));
            std::copy_n(&db[size_t(src) * dim], dim, &db[size_t(i) * dim]);
            continue;
        }
        const uint8_t* c = &centres[size_t(gen() % 16) * dim];
        for (int32_t t = 0; t < dim; ++t)
            db[size_t(i) * dim + t] = uint8_t(std::min<uint32_t>(255, c[t] + gen() % 56));
    }
    return db;
}

}  // namespace reference
