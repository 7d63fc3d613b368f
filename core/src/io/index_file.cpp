// Opening an index file: the header, the section table and where every section lies,
// checked before anything else is read.
#include <algorithm>
#include <string>

#include "io/file_reader.hpp"

namespace tavrin_l2 {
namespace {

// Sections are read and checked a slice at a time, so that a slice's checksum is
// taken while it is still in the cache.
constexpr uint64_t kReadSlice = uint64_t(4) << 20;

// Each step relies on the one before: the size allows the header to be read, the header gives the
// table's length and checksum, and the table gives the sections' places. The sections' contents
// are not read here; array() and vector() do that later. A failed check throws, so no half-checked
// Impl is returned.
std::shared_ptr<IndexFile::Impl> opened(std::shared_ptr<detail::Source> source,
                                        const LoadOptions& options) {
    auto impl = std::make_shared<IndexFile::Impl>();
    impl->source = std::move(source);
    impl->map = options.map;
    // A negative option follows the mode: copied sections are verified, mapped ones are not, since
    // summing them would read every page that mapping leaves untouched. Zero or a positive value
    // decides it outright.
    impl->verify = options.verify < 0 ? !options.map : options.verify != 0;
    const IndexFile::Impl& f = *impl;
    const uint64_t size = f.source->size();

    if (size < detail::kHeaderBytes) {
        // A file cut short still says what it is when its magic survived.
        uint8_t head[8] = {};
        // Reads at most what the file has; a 5-byte file leaves the last three bytes of head zero,
        // and the size test keeps them from being compared.
        f.source->read(0, std::min<uint64_t>(size, 8), head);
        if (size >= 8 && std::memcmp(head, detail::kMagic, 8) == 0)
            f.fail("truncated: " + std::to_string(size) + " bytes, shorter than the " +
                   std::to_string(detail::kHeaderBytes) + "-byte header");
        f.fail("not an index file: " + std::to_string(size) + " bytes, shorter than the " +
               std::to_string(detail::kHeaderBytes) + "-byte header");
    }
    std::vector<uint8_t> head(detail::kHeaderBytes);
    f.source->read(0, detail::kHeaderBytes, head.data());
    const std::string problem = detail::decode_header(head.data(), impl->header);
    if (!problem.empty()) f.fail(problem);
    const detail::Header& h = f.header;
    // The sizes must be equal, so a file with extra bytes at its end is refused too, only without
    // the word "truncated".
    if (h.file_bytes != size)
        f.fail((size < h.file_bytes ? "truncated: " : "") + std::string("its header says ") +
               std::to_string(h.file_bytes) + " bytes, the file holds " + std::to_string(size));

    // decode_header caps the sections at 64, so the table ends at byte 256 + 64 x 32 = 2304 at the
    // latest and the sum cannot overflow.
    const uint64_t table_end = detail::kHeaderBytes + uint64_t(h.sections) * detail::kEntryBytes;
    if (table_end > size) f.fail("its section table runs past the end of the file");
    std::vector<uint8_t> table(size_t(table_end - detail::kHeaderBytes));
    f.source->read(detail::kHeaderBytes, table.size(), table.data());
    if (detail::crc32c(0, table.data(), table.size()) != h.table_checksum)
        f.fail("its section table is damaged (checksum mismatch)");
    impl->entries = detail::decode_table(table.data(), h.sections);

    // Only the copy is sorted; in order of offset, comparing each section with the end of the one
    // before is enough to find an overlap. impl->entries keeps the table's order.
    std::vector<detail::Entry> by_offset = impl->entries;
    std::sort(by_offset.begin(), by_offset.end(),
              [](const detail::Entry& a, const detail::Entry& b) { return a.offset < b.offset; });
    uint64_t end_of_last = table_end;
    std::vector<uint32_t> ids;
    for (const detail::Entry& e : by_offset) {
        const std::string what = detail::section_name(e.id);
        // An unknown section without the required flag is let through, but its place is still
        // checked like that of the others.
        if (!detail::known_section(e.id) && (e.flags & detail::kRequired))
            f.fail("it needs " + what +
                   ", which this library does not know (written by a "
                   "newer version)");
        if (e.offset % detail::kSectionAlign != 0)
            f.fail(what + " starts at byte " + std::to_string(e.offset) +
                   ", not on a multiple of " + std::to_string(detail::kSectionAlign));
        // Subtracting avoids a wrapped sum: with size 1000, offset 960 and length 2^64 - 1, offset
        // + length would wrap to 959 and pass, while 1000 - 960 = 40 exposes it. It also keeps the
        // addition to end_of_last below from overflowing.
        if (e.offset > size || e.length > size - e.offset)
            f.fail(what + " runs past the end of the file (bytes " + std::to_string(e.offset) +
                   " + " + std::to_string(e.length) + " of " + std::to_string(size) + ")");
        if (e.offset < end_of_last)
            f.fail(what + " overlaps the " +
                   (end_of_last == table_end ? std::string("section table") : "section before it"));
        end_of_last = e.offset + e.length;
        ids.push_back(e.id);
    }
    // find() returns the first match, so a repeated id would leave the second section unseen;
    // sorting puts equal ids side by side.
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
        f.fail("its table lists the " +
               detail::section_name(*std::adjacent_find(ids.begin(), ids.end())) + " twice");
    return impl;
}

}  // namespace

// The pointer leads into `entries`, so it holds only as long as that vector is left unchanged.
const detail::Entry* IndexFile::Impl::find(detail::SectionId id) const {
    for (const detail::Entry& e : entries)
        if (e.id == uint32_t(id)) return &e;
    return nullptr;
}

// The kRequired flag plays no part here: the caller needs the section. The exact length match is
// what lets array() and vector() allocate `count` elements, knowing the file holds them.
const detail::Entry& IndexFile::Impl::required(detail::SectionId id, uint64_t bytes) const {
    const detail::Entry* e = find(id);
    const std::string what = detail::section_name(uint32_t(id));
    if (!e) fail("it has no " + what);
    if (e->length != bytes)
        fail(what + " holds " + std::to_string(e->length) + " bytes; the header's counts need " +
             std::to_string(bytes));
    return *e;
}

// For sections borrowed from the mapping. The running crc is passed from slice to slice, so the
// slice length does not affect the result, and an empty section gives 0, as in the writer.
void IndexFile::Impl::check_sum(const detail::Entry& e, const uint8_t* bytes) const {
    uint32_t crc = 0;
    for (uint64_t done = 0; done < e.length; done += kReadSlice)
        crc = detail::crc32c(crc, bytes + done, size_t(std::min(kReadSlice, e.length - done)));
    if (crc != e.checksum) fail(detail::section_name(e.id) + " is damaged (checksum mismatch)");
}

// `out` must have room for e.length bytes. A section of 10 MiB arrives as slices of 4, 4 and 2. A
// mismatch shows only after the last slice, when `out` is already filled; the exception then
// discards the caller's array.
void IndexFile::Impl::read_checked(const detail::Entry& e, void* out) const {
    auto* to = static_cast<uint8_t*>(out);
    uint32_t crc = 0;
    for (uint64_t done = 0; done < e.length; done += kReadSlice) {
        const uint64_t slice = std::min(kReadSlice, e.length - done);
        source->read(e.offset + done, slice, to + done);
        if (verify) crc = detail::crc32c(crc, to + done, size_t(slice));
    }
    if (verify && crc != e.checksum)
        fail(detail::section_name(e.id) + " is damaged (checksum mismatch)");
}

IndexFile IndexFile::open(const std::string& path, const LoadOptions& options) {
    return IndexFile(opened(detail::Source::file(path, options.map), options));
}

// Goes through the same checks as open(), with `name` standing where the path would in messages.
IndexFile IndexFile::in_memory(const uint8_t* bytes, size_t size,
                               std::shared_ptr<const void> keeper, const std::string& name,
                               const LoadOptions& options) {
    return IndexFile(opened(detail::Source::memory(bytes, size, std::move(keeper), name), options));
}

const std::string& IndexFile::name() const { return impl_->name(); }
IndexKind IndexFile::kind() const { return impl_->header.kind; }
const Config& IndexFile::config() const { return impl_->header.config; }
int64_t IndexFile::rows() const { return impl_->header.rows; }
// 0 for a flat index, which decode_header insists on.
int32_t IndexFile::lists() const { return impl_->header.lists; }
const PartitionTraining& IndexFile::training() const { return impl_->header.training; }
// Says only that the table lists a base section, not that its length fits the rows and dim.
bool IndexFile::holds_base() const { return impl_->find(detail::SectionId::base) != nullptr; }

}  // namespace tavrin_l2
