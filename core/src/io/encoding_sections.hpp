// The sections both index kinds share: the encoding of the rows (index/encoding.hpp),
// slot by slot, the deleted rows, and the base when the file holds it.
#pragma once

#include <cstdint>
#include <vector>

#include "common/deleted_rows.hpp"
#include "index/encoding.hpp"
#include "io/file_reader.hpp"
#include "io/file_writer.hpp"

namespace tavrin_l2::detail {

// The encoding's sections and its scalars in the header. The arrays must outlive the
// writer's write().
void add_encoding(FileWriter& w, Header& h, const Encoding& e, int64_t n, const Config& config);
// The encoding, checked as far as a search relies on it: the projection is `basis` (the
// directions a build of this kind projects on, which `basis_is` names), the steps are
// usable, every norm is a finite non-negative number whose largest is the header's,
// and no loose bit lies past the last row. Codes may hold any values.
Encoding read_encoding(const IndexFile::Impl& f, const std::vector<float>& basis,
                       const std::string& basis_is);
// Whether the file holds a projection of the size its header's counts need: the
// projection a load compares it with is made only then, so that a lying header cannot
// ask for more than the file's bytes (read_encoding names any other problem).
bool holds_projection(const IndexFile::Impl& f);
// The basis a flat index's build draws from the seed, stage1_dim x dim (empty when the
// file holds no projection of that size).
std::vector<float> drawn_basis(const IndexFile::Impl& f);

// The deleted rows, ascending: the writer keeps `sorted` until write() returns.
void add_deleted(FileWriter& w, Header& h, const std::vector<int32_t>& sorted);
DeletedRows read_deleted(const IndexFile::Impl& f);

// The base a loaded index reads: the caller's (`base`, `base_rows` rows of the file's
// dim), checked against the file's row count and fingerprint, or, when the caller has
// none, the file's own, copied or mapped into `held`.
const uint8_t* base_for_load(const IndexFile::Impl& f, const uint8_t* base, int64_t base_rows,
                             std::shared_ptr<const StoredArray<uint8_t>>& held);

}  // namespace tavrin_l2::detail
