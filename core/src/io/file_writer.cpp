/*
 * Collects pointers to the caller's arrays, then lays them out and streams them in one forward
 * pass. Offsets come first, then the section checksums, the table's and last the header's, since
 * each covers bytes the one before it fills in. The sink is first called once all of them are
 * known, so it need not seek back.
 */
#include "io/file_writer.hpp"

#include <algorithm>

#include "common/parallel.hpp"
#include "io/checksum.hpp"

namespace tavrin_l2::detail {
namespace {

// Sections are checksummed a slice at a time; a team takes whole sections (slices of
// one would need their checksums combined).
constexpr uint64_t kSumSlice = uint64_t(1) << 22;

// Rounds up and leaves a multiple as it is: three entries end the table at 256 + 96 = 352, so the
// first section starts at 415 / 64 * 64 = 384.
uint64_t aligned(uint64_t at) { return (at + kSectionAlign - 1) / kSectionAlign * kSectionAlign; }

}  // namespace

void FileWriter::add(SectionId id, const void* bytes, uint64_t length, uint32_t flags) {
    parts_.push_back({{uint32_t(id), flags, 0, length, 0}, bytes});
}

void FileWriter::write(Header header, const ByteSink& sink) const {
    std::vector<Entry> entries;
    uint64_t at = kHeaderBytes + parts_.size() * kEntryBytes;
    for (const Part& p : parts_) {
        Entry e = p.entry;
        e.offset = aligned(at);
        at = e.offset + e.length;
        entries.push_back(e);
    }
    parallel_for_each(int64_t(parts_.size()), [&](int64_t i) {
        const auto* bytes = static_cast<const uint8_t*>(parts_[size_t(i)].bytes);
        uint32_t crc = 0;
        const uint64_t length = entries[size_t(i)].length;
        for (uint64_t done = 0; done < length; done += kSumSlice)
            crc = crc32c(crc, bytes + done, size_t(std::min(kSumSlice, length - done)));
        // Each task touches only its own entry, so the team needs no lock.
        entries[size_t(i)].checksum = crc;
    });
    const std::vector<uint8_t> table = encode_table(entries);
    header.sections = uint32_t(entries.size());
    header.file_bytes = at;
    header.table_checksum = crc32c(0, table.data(), table.size());
    const std::vector<uint8_t> head = encode_header(header);
    sink(head.data(), head.size());
    sink(table.data(), table.size());
    uint64_t written = kHeaderBytes + table.size();
    static const uint8_t zeros[kSectionAlign] = {};
    for (size_t i = 0; i < parts_.size(); ++i) {
        const Entry& e = entries[i];
        if (e.offset > written) sink(zeros, size_t(e.offset - written));
        // An empty section makes no call of its own, but the padding before it is still written,
        // so the total matches file_bytes.
        if (e.length > 0) sink(parts_[i].bytes, size_t(e.length));
        written = e.offset + e.length;
    }
}

}  // namespace tavrin_l2::detail
