// The file of each index kind: the sections it holds, and where the bytes go.
#include <stdexcept>

#include <tavrin_l2/index_file.hpp>

#include "index/flat_state.hpp"
#include "io/atomic_file.hpp"
#include "io/encoding_sections.hpp"
#include "io/fingerprint.hpp"
#include "partition/state.hpp"

namespace tavrin_l2 {
namespace {

using detail::FileWriter;
using detail::Header;
using detail::SectionId;

void check_savable(bool built, const Config& config) {
    if (!built) throw std::logic_error("save: the index is not built; build it first");
    // A build accepts a negative dim only for an index of no rows and no basis; a file
    // has no use for one.
    if (config.dim < 0) throw std::invalid_argument("save: the index has a negative dim");
}

// The header's settings and counts, and the sections of the base when asked.
Header header_of(IndexKind kind, const Config& config, int64_t rows, const uint8_t* base,
                 FileWriter& w, const SaveOptions& options) {
    Header h;
    h.kind = kind;
    h.config = config;
    h.rows = rows;
    h.training = {0, 0};  // a partitioned index's, set by its writer
    h.fingerprint = detail::fingerprint_rows(base, rows, config.dim);
    if (options.include_base)
        w.add(SectionId::base, base, uint64_t(rows) * uint64_t(config.dim), 0);
    return h;
}

}  // namespace

void write_index(const TavrinL2& index, const SaveOptions& options, const ByteSink& sink) {
    check_savable(index.built(), index.config());
    const TavrinL2::State& s = index.state();
    const int64_t n = index.num_vectors();
    FileWriter w;
    Header h = header_of(IndexKind::flat, index.config(), n, index.data(), w, options);
    detail::add_encoding(w, h, s.enc, n, index.config());
    const std::vector<int32_t> deleted = s.deleted.sorted();
    detail::add_deleted(w, h, deleted);
    w.write(h, sink);
}

void write_index(const PartitionedIndex& index, const SaveOptions& options, const ByteSink& sink) {
    check_savable(index.built(), index.config());
    const PartitionedIndex::State& s = index.state();
    const int64_t n = s.n, L = s.lists, D = s.dim;
    FileWriter w;
    Header h = header_of(IndexKind::partitioned, index.config(), n, s.data, w, options);
    h.lists = s.lists;
    h.training = index.training();
    detail::add_encoding(w, h, s.enc, n, index.config());
    const std::vector<int32_t> deleted = s.deleted.sorted();
    detail::add_deleted(w, h, deleted);
    w.add(SectionId::slot_rows, s.rows.data(), uint64_t(n) * 4);
    w.add(SectionId::list_offsets, s.offsets.data(), uint64_t(L + 1) * 8);
    w.add(SectionId::centroids, s.centroids.data(), uint64_t(L * D));
    w.add(SectionId::list_radius2, s.radius2.data(), uint64_t(L) * 4);
    w.add(SectionId::list_radius, s.radius.data(), uint64_t(L) * 8);
    h.principal_rows = s.basis.rows;
    h.principal_defect = s.basis.defect;
    w.add(SectionId::principal_basis, s.basis.proj.data(), uint64_t(s.basis.rows) * D * 4);
    w.write(h, sink);
}

void save_index(const TavrinL2& index, const std::string& path, const SaveOptions& options) {
    // Refused before a file is made.
    check_savable(index.built(), index.config());
    detail::write_atomically(path,
                             [&](const ByteSink& sink) { write_index(index, options, sink); });
}

void save_index(const PartitionedIndex& index, const std::string& path,
                const SaveOptions& options) {
    check_savable(index.built(), index.config());
    detail::write_atomically(path,
                             [&](const ByteSink& sink) { write_index(index, options, sink); });
}

}  // namespace tavrin_l2
