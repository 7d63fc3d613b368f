/*
 * Computes distances, projections, codes and filter values with plain loops, one row at a time,
 * and publishes them as a constant table of function pointers. Float sums run in index order
 * because another order would round differently; integer sums stay in int32 and rely on the limits
 * callers keep. For a single query, a filter kernel takes one row's integer dot and passes it
 * straight to a formula in formulas.hpp. For sixteen queries the work has two steps: pair_dots
 * must fill the dots first, then a tails kernel turns them into values and one bit mask per row.
 */
#include <emmintrin.h>

#include <tavrin_l2/tavrin_l2.hpp>

#include "kernels/formulas.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::kernels::scalar {
namespace {

void l2_sq_rows(const uint8_t* rows, int64_t count, int32_t dim, const float* q, float* out) {
    for (int64_t r = 0; r < count; ++r) out[r] = l2_sq(rows + r * dim, q, dim);
}

void l2_sq_gather(const uint8_t* data, const int32_t* ids, int64_t count, int32_t dim,
                  const float* q, float* out) {
    // The id is widened before multiplying, since an int32 product could overflow: id 20,000,000
    // at dim 128 is already offset 2,560,000,000.
    for (int64_t r = 0; r < count; ++r) out[r] = l2_sq(data + int64_t(ids[r]) * dim, q, dim);
}

// Each term is at most 255^2 = 65025, so at dim 258 the sum reaches 16,776,450, just under 2^24.
// That is why the callers' conversion to float loses nothing within kMaxByteQueryDim.
int32_t l2_sq_u8(const uint8_t* x, const uint8_t* q, int32_t dim) {
    int32_t acc = 0;
    for (int32_t t = 0; t < dim; ++t) {
        const int32_t d = int32_t(x[t]) - int32_t(q[t]);
        acc += d * d;
    }
    return acc;
}

void l2_sq_rows_u8(const uint8_t* rows, int64_t count, int32_t dim, const uint8_t* q, float* out) {
    for (int64_t r = 0; r < count; ++r) out[r] = float(l2_sq_u8(rows + r * dim, q, dim));
}

void l2_sq_gather_u8(const uint8_t* data, const int32_t* ids, int64_t count, int32_t dim,
                     const uint8_t* q, float* out) {
    for (int64_t r = 0; r < count; ++r)
        out[r] = float(l2_sq_u8(data + int64_t(ids[r]) * dim, q, dim));
}

void row_dots(const uint8_t* rows, int64_t count, int32_t dim, const int16_t* weights,
              int32_t* out) {
    for (int64_t r = 0; r < count; ++r) {
        const uint8_t* x = rows + r * dim;
        int32_t acc = 0;
        // Weights may be negative, but the caller's limit is on their magnitudes, so it holds at
        // every step and not just for the final sum. For example, 257 weights of magnitude 32767
        // fit, and 258 do not.
        for (int32_t t = 0; t < dim; ++t) acc += int32_t(x[t]) * int32_t(weights[t]);
        out[r] = acc;
    }
}

void row_sq_norms(const uint8_t* rows, int64_t count, int32_t dim, int32_t* out) {
    for (int64_t r = 0; r < count; ++r) {
        const uint8_t* x = rows + r * dim;
        int32_t acc = 0;
        // At dim 33025 a row of 255s sums to 2,147,450,625, which leaves less room in an int32
        // than one more term of 65025.
        for (int32_t t = 0; t < dim; ++t) acc += int32_t(x[t]) * int32_t(x[t]);
        out[r] = acc;
    }
}

void code_dots(const int8_t* codes, int64_t count, int32_t stage1_dim, const int16_t* weights,
               int32_t* out) {
    for (int64_t r = 0; r < count; ++r) {
        const int8_t* v = codes + r * stage1_dim;
        int32_t acc = 0;
        for (int32_t j = 0; j < stage1_dim; ++j) acc += int32_t(v[j]) * int32_t(weights[j]);
        out[r] = acc;
    }
}

void project_rows(const uint8_t* rows, int64_t count, int32_t dim, const float* proj,
                  int32_t stage1_dim, float* out) {
    for (int64_t r = 0; r < count; ++r) {
        const uint8_t* x = rows + r * dim;
        for (int32_t j = 0; j < stage1_dim; ++j) {
            const float* p = proj + int64_t(j) * dim;
            float y = 0.0f;
            // Terms are added one by one from zero. Splitting the sum into parts would change its
            // rounding, and with it the codes and residual norms derived from y.
            for (int32_t t = 0; t < dim; ++t) y += float(x[t]) * p[t];
            out[r * stage1_dim + j] = y;
        }
    }
}

void encode_rows(const uint8_t* rows, int64_t count, int32_t dim, const float* proj,
                 int32_t stage1_dim, const float* scales, int8_t* codes, float* norms,
                 float* resid_norms) {
    // Holds one row's projections and is overwritten for each row; stage1_dim must not exceed
    // kMaxStage1Dim, or the projections would run past its end.
    float y[kMaxStage1Dim];
    for (int64_t r = 0; r < count; ++r) {
        const uint8_t* x = rows + r * dim;
        project_rows(x, 1, dim, proj, stage1_dim, y);
        norms[r] = row_norm(x, dim);
        // Needs both y and norms[r] from the two calls above, because the residual is what remains
        // of the squared norm after the squared projections are taken out.
        encode_projected_row(y, norms[r], stage1_dim, scales, codes + r * stage1_dim,
                             resid_norms + r);
    }
}

void lower_bounds(const int8_t* codes, const float* norms, const float* resid_norms, int64_t count,
                  const BoundQuery& bq, float* out) {
    const int32_t s = bq.stage1_dim;
    for (int64_t r = 0; r < count; ++r) {
        const int8_t* v = codes + r * s;
        float dot = 0.0f;
        // The code is scaled back to an approximate projection before it meets the query's
        // projection. Multiplying the two float constants first could round differently.
        for (int32_t j = 0; j < s; ++j) dot += (float(v[j]) * bq.scales[j]) * bq.qproj[j];
        // The grouping of the inner-product estimate is fixed; it changes the bits.
        float e = bq.q_resid_norm * resid_norms[r];
        e = e + dot;
        e = bq.q_quant_err + e;
        e = e + 1e-5f;
        // Whatever is added to e lowers the bound by twice as much. The result is not clamped at
        // zero: with norm 5, q_norm_sq 25 and e at 25 before the last addition, it comes out near
        // -0.00002.
        out[r] = (norms[r] * norms[r] + bq.q_norm_sq) - (e + e);
    }
}

void approx_bounds(const int8_t* codes, const float* norms, const float* resid_norms, int64_t count,
                   const ApproxBoundQuery& q, float* out) {
    for (int64_t r = 0; r < count; ++r) {
        int32_t dot;
        // Calling the dot kernel with a count of one keeps the sum in a local, so no buffer for
        // the whole run of rows is needed.
        code_dots(codes + r * q.stage1_dim, 1, q.stage1_dim, q.weights, &dot);
        out[r] = approximate_bound(dot, q.step, norms[r], resid_norms[r], q.q_norm_sq,
                                   q.q_resid_norm, q.q_quant_err);
    }
}

void approx_distances(const uint8_t* rows, const float* norms, int64_t count,
                      const ApproxDistanceQuery& q, float* out) {
    for (int64_t r = 0; r < count; ++r) {
        int32_t dot;
        row_dots(rows + r * q.dim, 1, q.dim, q.weights, &dot);
        out[r] = approximate_distance(dot, norms[r], q.twice_step, q.q_norm_sq);
    }
}

void pair_dots(const int32_t* rows, int64_t count, int32_t pairs, const int32_t* weights,
               int32_t* out) {
    for (int64_t r = 0; r < count; ++r) {
        for (int q = 0; q < kQueryLanes; ++q) {
            int32_t acc = 0;
            for (int32_t p = 0; p < pairs; ++p) {
                // Each int32 carries two int16 values, low half first; the int16 casts restore
                // their signs. Row word 0xFFFE0003 holds 3 and -2, weight word 0x00050004 holds 4
                // and 5, and the pair adds 3*4 - 2*5 = 2.
                const uint32_t x = uint32_t(rows[r * pairs + p]);
                const uint32_t w = uint32_t(weights[p * kQueryLanes + q]);
                // The caller's limit must cover the pair's own sum as well as acc: two products of
                // -32768 by -32768 would already reach 2^31.
                acc += int32_t(int16_t(x)) * int32_t(int16_t(w)) +
                       int32_t(int16_t(x >> 16)) * int32_t(int16_t(w >> 16));
            }
            out[r * kQueryLanes + q] = acc;
        }
    }
}

void bound_tails(const int32_t* dots, const float* norms, const float* resid_norms, int64_t count,
                 const BoundLanes& l, const float* cuts, float* out, uint16_t* masks) {
    for (int64_t r = 0; r < count; ++r) {
        uint16_t mask = 0;
        for (int q = 0; q < kQueryLanes; ++q) {
            const float v =
                approximate_bound(dots[r * kQueryLanes + q], l.step[q], norms[r], resid_norms[r],
                                  l.q_norm_sq[q], l.q_resid_norm[q], l.q_quant_err[q]);
            out[r * kQueryLanes + q] = v;
            // A value equal to the cut passes, and a NaN fails because the comparison is false.
            // Query 3 sets bit 3, adding 8 to the mask. The value itself is stored either way.
            if (v <= cuts[q]) mask = uint16_t(mask | (1u << q));
        }
        masks[r] = mask;
    }
}

void distance_tails(const int32_t* dots, const float* norms, int64_t count, const DistanceLanes& l,
                    const float* cuts, float* out, uint16_t* masks) {
    for (int64_t r = 0; r < count; ++r) {
        uint16_t mask = 0;
        for (int q = 0; q < kQueryLanes; ++q) {
            // The formula takes the norm and squares it in float, unlike byte_distance_tails,
            // which is given integer squares.
            const float v = approximate_distance(dots[r * kQueryLanes + q], norms[r],
                                                 l.twice_step[q], l.q_norm_sq[q]);
            out[r * kQueryLanes + q] = v;
            if (v <= cuts[q]) mask = uint16_t(mask | (1u << q));
        }
        masks[r] = mask;
    }
}

void byte_distance_tails(const int32_t* dots, const int32_t* row_sq, int64_t count,
                         const int32_t* q_sq, const float* cuts, float* out, uint16_t* masks) {
    for (int64_t r = 0; r < count; ++r) {
        uint16_t mask = 0;
        for (int q = 0; q < kQueryLanes; ++q) {
            // The arithmetic stays in integers until the final conversion. Row (3, 4) and query
            // (1, 2) give 25 - 2*11 + 5 = 8, the same as 2^2 + 2^2.
            const float v = float(row_sq[r] - 2 * dots[r * kQueryLanes + q] + q_sq[q]);
            out[r * kQueryLanes + q] = v;
            if (v <= cuts[q]) mask = uint16_t(mask | (1u << q));
        }
        masks[r] = mask;
    }
}

void blocked_sq_distances(const float* table, const float* row_sq, int64_t blocks, int32_t width,
                          const float* points, const float* point_sq, int32_t npoints,
                          int64_t stride, float* out) {
    // Whole blocks are written, so stride must be at least 8 * blocks or one point's results would
    // overwrite the next one's. With width 2, row 11 is lane 3 of block 1, and its component 1
    // sits at table[(1*2 + 1)*8 + 3] = table[27].
    for (int32_t p = 0; p < npoints; ++p) {
        for (int64_t b = 0; b < blocks; ++b) {
            for (int l = 0; l < 8; ++l) {
                float dot = 0.0f;
                for (int32_t t = 0; t < width; ++t)
                    dot += points[p * width + t] * table[(b * width + t) * 8 + l];
                out[p * stride + b * 8 + l] = (point_sq[p] + row_sq[b * 8 + l]) - 2.0f * dot;
            }
        }
    }
}

// Bit b set when byte b of the sixteen at p is not zero. SSE2 is part of every x86-64
// CPU, so the reference compares sixteen bytes at a time too.
inline uint64_t nonzero_bits(const uint8_t* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The comparison marks the zero bytes, so the result is inverted. The final mask drops the
    // ones that inversion puts above bit 15, which would otherwise spill into the neighbouring
    // groups when the caller shifts and joins them.
    return ~uint64_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & 0xffffu;
}

// Sixty-four bytes become one word of bits, whose set bits are taken in order: no
// branch per row, which a random mask would mispredict half the time.
int64_t nonzero_rows(const uint8_t* mask, int32_t first, int64_t count, int32_t* out) {
    int64_t held = 0, p = 0;
    for (; p + 64 <= count; p += 64) {
        uint64_t bits = nonzero_bits(mask + p) | nonzero_bits(mask + p + 16) << 16 |
                        nonzero_bits(mask + p + 32) << 32 | nonzero_bits(mask + p + 48) << 48;
        // Clearing the lowest set bit each time yields rows in ascending order, and the loop test
        // keeps __builtin_ctzll away from zero, where it is undefined. With first 100, p 64 and
        // bits 2 and 4 set, it writes 166 and 168.
        for (; bits; bits &= bits - 1) out[held++] = first + int32_t(p) + __builtin_ctzll(bits);
    }
    // Takes the last count % 64 bytes singly, so nothing is read past the end of the mask.
    for (; p < count; ++p)
        if (mask[p]) out[held++] = first + int32_t(p);
    return held;
}

}  // namespace
}  // namespace tavrin_l2::kernels::scalar

namespace tavrin_l2::kernels {

bool query_as_bytes(const float* q, int32_t dim, uint8_t* bytes) {
    if (dim > kMaxByteQueryDim) return false;
    for (int32_t t = 0; t < dim; ++t) {
        const float v = q[t];
        // The range test comes first: it rejects NaN and keeps the int32 cast defined. Then 3.5
        // fails because it truncates to 3, while -0.0 passes and is stored as 0.
        if (!(v >= 0.0f && v <= 255.0f) || v != float(int32_t(v))) return false;
        // Bytes are written as components pass, so after a false return the buffer may be partly
        // filled and must not be used.
        bytes[t] = uint8_t(v);
    }
    return true;
}

const KernelTable& scalar_table() {
    // Entries match KernelTable's fields by position, so their order must follow the struct. A
    // field added at its end without an entry here would be a null pointer, and levels that copy
    // this table would inherit it. The static is built once, on first call, and its address stays
    // valid for select_table to keep.
    static const KernelTable table{"scalar",
                                   scalar::l2_sq_rows,
                                   scalar::l2_sq_gather,
                                   scalar::l2_sq_rows_u8,
                                   scalar::l2_sq_gather_u8,
                                   scalar::row_dots,
                                   scalar::row_sq_norms,
                                   scalar::project_rows,
                                   scalar::encode_rows,
                                   scalar::lower_bounds,
                                   scalar::code_dots,
                                   scalar::approx_bounds,
                                   scalar::approx_distances,
                                   scalar::pair_dots,
                                   scalar::bound_tails,
                                   scalar::distance_tails,
                                   scalar::byte_distance_tails,
                                   scalar::blocked_sq_distances,
                                   scalar::nonzero_rows};
    return table;
}

}  // namespace tavrin_l2::kernels
