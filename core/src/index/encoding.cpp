/*
 * Turns byte rows into the arrays the lower bounds read, and derives new encodings from an
 * existing one without drawing its basis again. encode_rows_of does the whole job,
 * encode_more_rows reuses the basis and steps for extra rows that the caller merges, and
 * select_rows copies rows already encoded. In each full encoding the clamped-row bits and the
 * largest residual norm must be in place before mark_loose_rows runs, since it derives the floor
 * from that norm and only adds bits.
 */
#include "index/encoding.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "index/basis.hpp"
#include "index/encode.hpp"
#include "io/fingerprint.hpp"

namespace tavrin_l2::detail {

Encoding encode_rows_of(const kernels::KernelTable& kt, const Config& config, const uint8_t* data,
                        int32_t n, const float* steps, const float* basis) {
    const int32_t dim = config.dim;
    const int32_t stage1_dim = config.stage1_dim;
    if (stage1_dim > kMaxStage1Dim) throw std::invalid_argument("stage1_dim must be at most 64");
    // A setting out of range, not an allocation that failed: said as plainly as the limit.
    if (stage1_dim < 0) throw std::invalid_argument("stage1_dim must not be negative");
    if (steps) {
        // Steps a build cannot produce would reach the quantiser's division.
        if (dim < 0) throw std::invalid_argument("dim must not be negative");
        for (int32_t j = 0; j < stage1_dim; ++j) {
            // The negated comparison also rejects NaN, which compares false with everything;
            // isfinite is then needed only for infinity. The limit 1e-10 is the smallest step the
            // sample pass itself can produce.
            if (!(steps[j] >= 1e-10f) || !std::isfinite(steps[j]))
                throw std::invalid_argument("quantisation steps must be finite and at least 1e-10");
        }
    }

    Encoding e;
    e.proj = StoredArray<float>::allocate(int64_t(stage1_dim) * dim);
    std::shared_ptr<const SeededBasis> seeded;
    if (basis) {
        std::copy_n(basis, int64_t(stage1_dim) * dim, e.proj.mutable_data());
    } else {
        seeded = seeded_basis(dim, stage1_dim, config.seed);
        // The seeded basis is shared with other builds, so the encoding takes its own copy. The
        // pointer is kept so that its defect can be reused below.
        std::copy(seeded->proj.begin(), seeded->proj.end(), e.proj.mutable_data());
    }

    // Checked here because the word count below would not show it: for n = -5, (-5 + 63) / 64 is
    // 0, a valid size.
    if (n < 0) throw std::bad_array_new_length();
    e.codes = StoredArray<int8_t>::allocate(int64_t(n) * stage1_dim);
    e.scales = StoredArray<float>::allocate(stage1_dim);
    e.resid_norms = StoredArray<float>::allocate(n);
    e.norms = StoredArray<float>::allocate(n);
    e.loose_rows = StoredArray<uint64_t>::filled((int64_t(n) + 63) / 64, 0);

    std::vector<float> scratch;
    // The clamped-row bits are written straight into loose_rows, so rows with a clamped code are
    // already loose when mark_loose_rows adds those with a small residual norm.
    encode_database(kt, data, n, dim, stage1_dim, e.proj.data(),
                    {e.codes.mutable_data(), e.scales.mutable_data(), e.resid_norms.mutable_data(),
                     e.norms.mutable_data(), e.loose_rows.mutable_data()},
                    scratch, steps);

    for (int32_t i = 0; i < n; ++i) {
        e.max_norm = std::max(e.max_norm, e.norms[size_t(i)]);
        e.max_resid_norm = std::max(e.max_resid_norm, e.resid_norms[size_t(i)]);
    }
    mark_loose_rows(e, 0);
    // The defect depends on the basis alone: a seeded one brings it along, a given one has to be
    // measured.
    e.basis_defect = seeded ? seeded->defect : basis_defect(e.proj.data(), dim, stage1_dim);
    return e;
}

void mark_loose_rows(Encoding& e, int64_t first) {
    // A residual norm divides the early stop's margin (docs/exactness.md §8.2); rows
    // with a small one are always re-ranked instead of widening every query's margin.
    e.loose_resid_floor = e.max_resid_norm / 16.0f;
    const float* resid = e.resid_norms.data();
    const int64_t n = e.norms.size();
    uint64_t* loose = e.loose_rows.mutable_data();
    for (int64_t i = first; i < n; ++i) {
        // Written as a negated comparison so that a NaN residual norm also makes the row loose.
        // Row 70 is bit 6 of word 1.
        if (!(resid[i] >= e.loose_resid_floor)) loose[i / 64] |= uint64_t(1) << (i % 64);
    }
}

void check_grown_base(const uint8_t* grown, int32_t n_total, const uint8_t* rows, int32_t n,
                      int32_t dim) {
    // This has to come first, as the fingerprint below reads n rows from the grown base.
    if (n_total < n)
        throw std::invalid_argument("add takes the grown base, the " + std::to_string(n) +
                                    " rows of the index and then the new ones: " +
                                    std::to_string(n_total) + " rows is fewer");
    // The same pointer is accepted without reading the rows, so a base extended in place costs no
    // fingerprint.
    if (grown != rows && fingerprint_rows(grown, n, dim) != fingerprint_rows(rows, n, dim))
        throw std::invalid_argument(
            "add takes the grown base, the rows of the index and then the new ones: its first " +
            std::to_string(n) + " rows differ from the rows the index was built over");
}

MoreRows encode_more_rows(const kernels::KernelTable& kt, const Encoding& e, int32_t dim,
                          int32_t stage1_dim, const uint8_t* rows, int64_t count) {
    const int64_t R = std::max(stage1_dim, 0);
    // The encoder takes its row count as int32_t, so a larger count is refused before the cast
    // below could change it.
    if (count < 0 || count > INT32_MAX) throw std::bad_array_new_length();
    MoreRows out;
    out.codes = StoredArray<int8_t>::allocate(count * R);
    out.norms = StoredArray<float>::allocate(count);
    out.resid_norms = StoredArray<float>::allocate(count);
    out.clamped.assign(size_t((count + 63) / 64), 0);
    // The encoder writes the steps it is given back out; a copy keeps a mapped index's
    // steps unwritten.
    std::vector<float> steps(e.scales.begin(), e.scales.end());
    std::vector<float> scratch;
    // Passing the steps of e skips the sample pass, so scratch stays empty and the codes do not
    // depend on which rows arrive together.
    encode_database(kt, rows, int32_t(count), dim, stage1_dim, e.proj.data(),
                    {out.codes.mutable_data(), steps.data(), out.resid_norms.mutable_data(),
                     out.norms.mutable_data(), out.clamped.data()},
                    scratch, e.scales.data());
    // These maxima cover the new rows only; the caller combines them with those of the index.
    for (int64_t i = 0; i < count; ++i) {
        out.max_norm = std::max(out.max_norm, out.norms[size_t(i)]);
        out.max_resid_norm = std::max(out.max_resid_norm, out.resid_norms[size_t(i)]);
    }
    return out;
}

// Each slot must be a valid row of e, as none is checked here. The result shares no arrays with e,
// so the old encoding can be dropped afterwards.
Encoding select_rows(const Encoding& e, int32_t stage1_dim, const int32_t* slots, int64_t count) {
    const int64_t R = std::max(stage1_dim, 0);
    Encoding out;
    out.proj = e.proj.copy();
    out.scales = e.scales.copy();
    out.basis_defect = e.basis_defect;
    out.codes = StoredArray<int8_t>::allocate(count * R);
    out.norms = StoredArray<float>::allocate(count);
    out.resid_norms = StoredArray<float>::allocate(count);
    out.loose_rows = StoredArray<uint64_t>::filled((count + 63) / 64, 0);
    int8_t* codes = out.codes.mutable_data();
    float* norms = out.norms.mutable_data();
    float* resid = out.resid_norms.mutable_data();
    uint64_t* loose = out.loose_rows.mutable_data();
    for (int64_t p = 0; p < count; ++p) {
        const int64_t slot = slots[p];
        std::copy_n(e.codes.data() + slot * R, R, codes + p * R);
        norms[p] = e.norms[size_t(slot)];
        resid[p] = e.resid_norms[size_t(slot)];
        // The maxima are taken again from the kept rows, since the row that held the old maximum
        // may be gone.
        out.max_norm = std::max(out.max_norm, norms[p]);
        out.max_resid_norm = std::max(out.max_resid_norm, resid[p]);
    }
    // The floor may fall with the rows left out: a row stays loose for a clamped code,
    // which its codes show, or for a residual norm below the new floor.
    for (int64_t first = 0; first < count; first += 64)
        loose[first / 64] =
            clamped_bits(codes + first * R, std::min<int64_t>(64, count - first), R);
    // Must follow the loop above, which assigns whole words and would erase bits set earlier.
    mark_loose_rows(out, 0);
    return out;
}

}  // namespace tavrin_l2::detail
