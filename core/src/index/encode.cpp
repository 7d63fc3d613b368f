#include "index/encode.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/parallel.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {
namespace {

// Rows handed to one kernel call: one word of the clamped-row bits, so blocks
// encoded by different threads never write the same word.
constexpr int64_t kRowBlock = 64;

float step_from_max(float max_abs) {
    // The largest sample projection maps to about +-121 (127 / 1.05), leaving room
    // for rows outside the sample before their codes clamp.
    const float v = (max_abs / 127.0f) * 1.05f;
    return v < 1e-10f ? 1e-10f : v;
}

}  // namespace

// Sixteen codes compared at a time (SSE2 is part of every x86-64 CPU): the encoding's
// own loops run in the kernels, and a byte at a time this pass would cost a third of
// the build.
uint64_t clamped_bits(const int8_t* codes, int64_t count, int64_t R) {
    const __m128i lowest = _mm_set1_epi8(-128), highest = _mm_set1_epi8(127);
    uint64_t bits = 0;
    for (int64_t r = 0; r < count; ++r) {
        const int8_t* row = codes + r * R;
        __m128i hit = _mm_setzero_si128();
        int64_t j = 0;
        for (; j + 16 <= R; j += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j));
            hit = _mm_or_si128(hit,
                               _mm_or_si128(_mm_cmpeq_epi8(v, lowest), _mm_cmpeq_epi8(v, highest)));
        }
        bool clamped = _mm_movemask_epi8(hit) != 0;
        for (; j < R; ++j) clamped |= row[j] == 127 || row[j] == -128;
        bits |= uint64_t(clamped) << r;
    }
    return bits;
}

void encode_database(const kernels::KernelTable& k, const uint8_t* data, int32_t n, int32_t dim,
                     int32_t stage1_dim, const float* proj, const EncodeOutput& out,
                     std::vector<float>& scratch, const float* given_steps) {
    const int64_t R = std::max<int32_t>(stage1_dim, 0);
    // With given steps there is no sample: every row takes the encoding kernel, whose
    // projections are bit for bit those of the sample pass.
    const int64_t sample =
        given_steps ? 0 : std::min<int64_t>(std::max<int32_t>(n, 0), kSampleRows);
    if (dim < 0 && sample > 0) {
        // A negative row width cannot size the float rows of the sample.
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    const int64_t D = std::max<int32_t>(dim, 0);

    // Sample pass: the projections of the first rows fix the steps. They are kept,
    // since the encoding pass would compute exactly the same values again.
    scratch.assign(static_cast<size_t>(sample * R), 0.0f);
    const int64_t sample_blocks = (sample + kRowBlock - 1) / kRowBlock;
    // Projecting a row costs about stage1_dim multiply-adds per byte.
    const int64_t row_work = D * std::max<int64_t>(R, 1);
#pragma omp parallel for schedule(static) if (worth_a_team(sample * row_work))
    for (int64_t b = 0; b < sample_blocks; ++b) {
        const int64_t first = b * kRowBlock;
        const int64_t count = std::min(kRowBlock, sample - first);
        k.project_rows(data + first * D, count, int32_t(D), proj, int32_t(R),
                       scratch.data() + first * R);
    }
    std::vector<float> max_abs(static_cast<size_t>(R), 0.0f);
    for (int64_t i = 0; i < sample; ++i) {
        for (int64_t j = 0; j < R; ++j) {
            const float a = std::fabs(scratch[i * R + j]);
            if (a > max_abs[j]) max_abs[j] = a;
        }
    }
    for (int64_t j = 0; j < R; ++j)
        out.scales[j] = given_steps ? given_steps[j] : step_from_max(max_abs[j]);

    // Encoding pass: every row is encoded independently, so the split across threads
    // cannot change a bit. Sample rows reuse their projections.
    const int64_t blocks = (int64_t(std::max<int32_t>(n, 0)) + kRowBlock - 1) / kRowBlock;
#pragma omp parallel for schedule( \
        static) if (worth_a_team(int64_t(std::max<int32_t>(n, 0)) * row_work))
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t first = b * kRowBlock;
        const int64_t count = std::min<int64_t>(kRowBlock, n - first);
        if (first + count > sample) {
            k.encode_rows(data + first * D, count, int32_t(D), proj, int32_t(R), out.scales,
                          out.codes + first * R, out.norms + first, out.resid_norms + first);
        } else {
            for (int64_t i = first; i < first + count; ++i) {
                out.norms[i] = row_norm(data + i * D, int32_t(D));
                encode_projected_row(scratch.data() + i * R, out.norms[i], int32_t(R), out.scales,
                                     out.codes + i * R, out.resid_norms + i);
            }
        }
        out.clamped[b] = clamped_bits(out.codes + first * R, count, R);
    }
}

}  // namespace tavrin_l2::detail
