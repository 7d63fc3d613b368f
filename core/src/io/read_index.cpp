// Loading each index kind from an opened file: its sections checked as far as the
// searches rely on them (docs/api.md, "Index files"), then handed to the index.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <tavrin_l2/index_file.hpp>

#include "index/basis.hpp"
#include "index/flat_state.hpp"
#include "io/encoding_sections.hpp"
#include "partition/assign.hpp"
#include "partition/layout.hpp"
#include "partition/state.hpp"

namespace tavrin_l2 {
namespace {

using detail::SectionId;

void check_kind(const IndexFile& file, IndexKind want) {
    if (file.kind() != want)
        file.impl().fail(std::string("it holds a ") +
                         (file.kind() == IndexKind::flat ? "flat" : "partitioned") +
                         " index, not the kind being loaded");
}

// The lists of a partitioned index: offsets from 0 to n, each list's rows ascending,
// every row in exactly one list, an empty list's radius -1 and every other's a
// distance; the searches index by all of them.
void check_lists(const IndexFile::Impl& f, const PartitionedIndex::State& s) {
    const int64_t n = s.n;
    const int64_t* offsets = s.offsets.data();
    if (offsets[0] != 0 || offsets[s.lists] != n)
        f.fail("its list offsets do not run from 0 to the row count");
    std::vector<uint8_t> seen(size_t(n), 0);
    for (int32_t j = 0; j < s.lists; ++j) {
        const int64_t begin = offsets[j], end = offsets[j + 1];
        if (end < begin) f.fail("its list offsets fall at list " + std::to_string(j));
        for (int64_t p = begin; p < end; ++p) {
            const int32_t row = s.rows[size_t(p)];
            if (row < 0 || row >= n || seen[size_t(row)] ||
                (p > begin && row <= s.rows[size_t(p - 1)]))
                f.fail("its slot rows are not each row once, ascending within each list (slot " +
                       std::to_string(p) + ")");
            seen[size_t(row)] = 1;
        }
        const int32_t r2 = s.radius2[size_t(j)];
        const double r = s.radius[size_t(j)];
        if ((end == begin) != (r2 == -1) || r2 < -1 || !(r >= 0.0) || !std::isfinite(r))
            f.fail("its radius of list " + std::to_string(j) + " does not fit the list");
    }
}

}  // namespace

void TavrinL2::load(const IndexFile& file, const uint8_t* base, int64_t base_rows) {
    check_kind(file, IndexKind::flat);
    const IndexFile::Impl& f = file.impl();
    auto state = std::make_unique<State>();
    const Config& c = file.config();
    state->enc =
        detail::read_encoding(f, detail::drawn_basis(f),
                              "the basis this library draws from seed " + std::to_string(c.seed));
    state->deleted = detail::read_deleted(f);
    const uint8_t* rows = detail::base_for_load(f, base, base_rows, state->base);
    config_ = file.config();
    adopt(std::move(state), rows, int32_t(file.rows()));
}

void PartitionedIndex::load(const IndexFile& file, const uint8_t* base, int64_t base_rows) {
    check_kind(file, IndexKind::partitioned);
    const IndexFile::Impl& f = file.impl();
    const detail::Header& h = f.header;
    auto s = std::make_unique<State>();
    s->n = int32_t(h.rows);
    s->dim = h.config.dim;
    s->lists = h.lists;
    // The directions the assignment of added rows bounds with, whose first stage1_dim
    // are those the codes project on. Any finite rows do for the bound, so long as the
    // defect is theirs: it is proven for the defect it is given.
    // A build keeps stage1_dim directions, or kPrincipalDirections when that is more
    // (and no more than dim); more would only make the load's check cost more.
    if (h.principal_rows > std::max(h.config.stage1_dim, detail::kPrincipalDirections))
        f.fail("its header gives " + std::to_string(h.principal_rows) +
               " principal directions, more than a build keeps");
    s->basis.rows = h.principal_rows;
    s->basis.dim = s->dim;
    s->basis.proj = f.vector<float>(SectionId::principal_basis,
                                    f.elements(h.principal_rows, s->dim, "directions x dim"));
    for (float v : s->basis.proj)
        if (!std::isfinite(v)) f.fail("its principal directions are not finite numbers");
    s->basis.defect = detail::basis_defect(s->basis.proj.data(), s->dim, s->basis.rows);
    if (std::memcmp(&s->basis.defect, &h.principal_defect, sizeof(double)) != 0)
        f.fail("its header's principal defect is not its directions' own");
    const std::vector<float> codes_basis =
        detail::holds_projection(f) ? detail::codes_basis_of(s->basis, h.config.stage1_dim, s->dim)
                                    : std::vector<float>{};
    s->enc =
        detail::read_encoding(f, codes_basis, "the first stage1_dim of its principal directions");
    s->deleted = detail::read_deleted(f);
    const int64_t L = h.lists;
    s->rows = f.array<int32_t>(SectionId::slot_rows, h.rows);
    s->offsets = f.array<int64_t>(SectionId::list_offsets, L + 1);
    s->centroids = f.array<uint8_t>(SectionId::centroids, f.elements(L, s->dim, "lists x dim"));
    s->radius2 = f.array<int32_t>(SectionId::list_radius2, L);
    s->radius = f.array<double>(SectionId::list_radius, L);
    check_lists(f, *s);
    s->data = detail::base_for_load(f, base, base_rows, s->base);
    config_ = file.config();
    n_lists_ = h.lists;
    training_ = h.training;
    adopt(std::move(s));
}

}  // namespace tavrin_l2
