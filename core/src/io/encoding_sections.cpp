/*
 * Stores and reads back the parts of an index file that describe its rows: their encoding, the
 * deleted rows and the base. The writing functions register arrays as sections with a FileWriter
 * and put the matching scalars in the Header. The reading functions fetch those sections from an
 * IndexFile::Impl and check them against the header and each other, reporting a mismatch through
 * f.fail. The basis is worked out before read_encoding, which compares the stored projection with
 * it.
 */
#include "io/encoding_sections.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include "index/basis.hpp"
#include "io/fingerprint.hpp"

namespace tavrin_l2::detail {
namespace {

// A negative stage1_dim counts as 0, so the section sizes computed from it cannot turn negative
// and wrap when cast to uint64_t.
int64_t stage1_of(const Config& c) { return std::max(c.stage1_dim, 0); }

// The first value of `values` that is not a finite number at least `least`, or -1.
template <typename T>
int64_t first_below(const T* values, int64_t count, T least) {
    // Written as !(v >= least) so that NaN, which fails every comparison, is caught too; isfinite
    // then catches positive infinity.
    for (int64_t i = 0; i < count; ++i)
        if (!(values[i] >= least) || !std::isfinite(values[i])) return i;
    return -1;
}

// Nine significant digits are enough to tell any two different floats apart in a message.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.9g", v);
    return text;
}

}  // namespace

// Lengths are in bytes: the float sections take 4 per element, the int8 codes 1. loose_rows has
// one bit per slot in 64-bit words, rounded up, so n = 130 takes (130 + 63) / 64 = 3 words, or 24
// bytes.
void add_encoding(FileWriter& w, Header& h, const Encoding& e, int64_t n, const Config& config) {
    const int64_t R = stage1_of(config);
    w.add(SectionId::projection, e.proj.data(), uint64_t(R * config.dim) * 4);
    w.add(SectionId::steps, e.scales.data(), uint64_t(R) * 4);
    w.add(SectionId::codes, e.codes.data(), uint64_t(n * R));
    w.add(SectionId::norms, e.norms.data(), uint64_t(n) * 4);
    w.add(SectionId::resid_norms, e.resid_norms.data(), uint64_t(n) * 4);
    w.add(SectionId::loose_rows, e.loose_rows.data(), uint64_t((n + 63) / 64) * 8);
    h.max_norm = e.max_norm;
    h.max_resid_norm = e.max_resid_norm;
    h.loose_resid_floor = e.loose_resid_floor;
    h.basis_defect = e.basis_defect;
}

bool holds_projection(const IndexFile::Impl& f) {
    const Config& c = f.header.config;
    const int64_t count = f.elements(stage1_of(c), c.dim, "stage1_dim x dim");
    const Entry* e = f.find(SectionId::projection);
    // With stage1_dim 16 and dim 128, the section must be 16 * 128 * 4 = 8192 bytes long.
    return e && e->length == uint64_t(count) * sizeof(float);
}

std::vector<float> drawn_basis(const IndexFile::Impl& f) {
    const Config& c = f.header.config;
    // The stored section's size is tested before seeded_basis does any work for the header's
    // counts.
    if (!holds_projection(f)) return {};
    return seeded_basis(c.dim, int32_t(stage1_of(c)), c.seed)->proj;
}

Encoding read_encoding(const IndexFile::Impl& f, const std::vector<float>& basis,
                       const std::string& basis_is) {
    const Header& h = f.header;
    const Config& c = h.config;
    const int64_t n = h.rows, R = stage1_of(c);
    Encoding e;
    // The basis first: a search projects every query on it, and an add encodes new
    // rows with it, so it must be the one the codes were made with, which a load finds
    // again as the build found it.
    e.proj = f.array<float>(SectionId::projection, f.elements(R, c.dim, "stage1_dim x dim"));
    // Sizes are compared first, so memcmp never reads past either array, and an empty basis skips
    // it. The comparison is bit for bit: a basis that is merely close is refused.
    if (int64_t(basis.size()) != e.proj.size() ||
        (!basis.empty() && std::memcmp(basis.data(), e.proj.data(), basis.size() * 4) != 0))
        f.fail("its projection section is not " + basis_is +
               " (damaged, or written by a library that finds another)");
    e.basis_defect = basis_defect(e.proj.data(), c.dim, int32_t(R));
    // The defect is computed anew from the projection and must match the header in every bit, so
    // the arithmetic in basis_defect has to give the same result when writing and when loading.
    if (std::memcmp(&e.basis_defect, &h.basis_defect, sizeof(double)) != 0)
        f.fail("its header's basis defect " + number(h.basis_defect) + " is not the projection's " +
               number(e.basis_defect));

    e.scales = f.array<float>(SectionId::steps, R);
    // The lower limit also refuses zero and negative steps.
    if (const int64_t j = first_below(e.scales.data(), R, 1e-10f); j >= 0)
        f.fail("its step " + std::to_string(j) + " is " + number(e.scales[size_t(j)]) +
               ", not a finite number of at least 1e-10");

    e.codes = f.array<int8_t>(SectionId::codes, f.elements(n, R, "rows x stage1_dim"));
    e.norms = f.array<float>(SectionId::norms, n);
    e.resid_norms = f.array<float>(SectionId::resid_norms, n);
    e.loose_rows = f.array<uint64_t>(SectionId::loose_rows, (n + 63) / 64);
    // The filters' margins take the largest norms from the header: they must be the
    // arrays' own, and every norm a number a row can have.
    for (const auto& [values, largest, what] :
         {std::tuple{&e.norms, h.max_norm, "norm"},
          std::tuple{&e.resid_norms, h.max_resid_norm, "residual norm"}}) {
        if (const int64_t i = first_below(values->data(), n, 0.0f); i >= 0)
            f.fail(std::string("the ") + what + " of slot " + std::to_string(i) + " is " +
                   number((*values)[size_t(i)]) + ", not a finite non-negative number");
        // Starts at 0, so an index without rows needs a largest norm of 0 in its header. A NaN in
        // the header fails as well, since it is unequal to every number.
        float most = 0.0f;
        for (float v : *values) most = std::max(most, v);
        if (most != largest)
            f.fail(std::string("its header's largest ") + what + " " + number(largest) +
                   " is not the largest of its slots, " + number(most));
    }
    e.max_norm = h.max_norm;
    e.max_resid_norm = h.max_resid_norm;
    e.loose_resid_floor = h.loose_resid_floor;
    // Exact equality works because dividing a float by 16 only changes its exponent, short of
    // underflow. Whatever sets the floor at build time must use this same formula.
    if (h.loose_resid_floor != h.max_resid_norm / 16.0f)
        f.fail("its header's loose floor " + number(h.loose_resid_floor) +
               " is not the largest residual norm over 16");
    // A search turns every loose bit into a slot: none may lie past the last one.
    if (n % 64 != 0 && (e.loose_rows[size_t(n / 64)] >> (n % 64)) != 0)
        f.fail("its loose_rows section marks slots past the last row");
    return e;
}

void add_deleted(FileWriter& w, Header& h, const std::vector<int32_t>& sorted) {
    w.add(SectionId::deleted, sorted.data(), uint64_t(sorted.size()) * 4);
    // The header's count is what read_deleted uses to size the section, so both must come from the
    // same vector.
    h.deleted = int64_t(sorted.size());
}

DeletedRows read_deleted(const IndexFile::Impl& f) {
    const int64_t n = f.header.rows;
    const std::vector<int32_t> rows = f.vector<int32_t>(SectionId::deleted, f.header.deleted);
    // Each row must be greater than the one before, which rules out duplicates as well as
    // disorder: 2, 5, 5 fails at entry 2.
    for (size_t p = 0; p < rows.size(); ++p)
        if (rows[p] < 0 || rows[p] >= n || (p > 0 && rows[p] <= rows[p - 1]))
            f.fail("its deleted rows are not ascending rows of the index (entry " +
                   std::to_string(p) + " is " + std::to_string(rows[p]) + ")");
    return DeletedRows::of(rows.data(), int64_t(rows.size()), int32_t(n));
}

// The returned pointer is either the caller's own, which must then outlive its use, or points into
// held, which the loaded index must keep. When passing a base, held should come in empty, since
// the checksum test below reads it as a sign that the base is the file's.
const uint8_t* base_for_load(const IndexFile::Impl& f, const uint8_t* base, int64_t base_rows,
                             std::shared_ptr<const StoredArray<uint8_t>>& held) {
    const Header& h = f.header;
    const int32_t dim = h.config.dim;
    if (!base) {
        if (!f.find(SectionId::base))
            f.fail("the file does not hold the base: pass the rows the index was built over");
        held = std::make_shared<const StoredArray<uint8_t>>(
            f.array<uint8_t>(SectionId::base, f.elements(h.rows, dim, "rows x dim")));
        base = held->data();
        base_rows = h.rows;
    }
    // Checked before the fingerprint, which reads h.rows rows and would run past the end of a
    // shorter base.
    if (base_rows != h.rows)
        f.fail("the base has " + std::to_string(base_rows) + " rows; the index was built over " +
               std::to_string(h.rows));
    if (fingerprint_rows(base, h.rows, dim) != h.fingerprint)
        f.fail(
            "the base is not the one the index was built over: its rows differ (fingerprint "
            "mismatch); pass the rows the index was built over, in the same order");
    // A file that holds the base too has its checksum, which a verified load compares
    // with the caller's rows, every one of them.
    const Entry* own = f.find(SectionId::base);
    // The length test comes before crc32c, so it reads exactly the rows * dim bytes the caller's
    // base was found to have. A base taken from the file is not compared with itself.
    if (f.verify && !held && own && own->length == uint64_t(h.rows) * uint64_t(dim) &&
        crc32c(0, base, size_t(own->length)) != own->checksum)
        f.fail("the base is not the one the file holds: its rows differ (checksum mismatch)");
    return base;
}

}  // namespace tavrin_l2::detail
