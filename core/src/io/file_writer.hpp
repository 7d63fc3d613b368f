// The sections of an index laid out as a file: the header, the table, then each
// section on a multiple of 64 bytes, zeros between them. Sections are written from
// the index's arrays where they lie, never copied.
#pragma once

#include <cstdint>
#include <vector>

#include <tavrin_l2/index_file.hpp>

#include "io/format.hpp"

namespace tavrin_l2::detail {

// Sections are the arrays' bytes as they lie in memory, and the format is
// little-endian: every machine this library builds for is.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "index files are little-endian");

class FileWriter {
public:
    // `bytes` must stay as they are until write() returns.
    void add(SectionId id, const void* bytes, uint64_t length, uint32_t flags = kRequired);
    // Fills in the header's counts of sections and bytes and its checksums, then writes
    // the whole file to `sink`.
    void write(Header header, const ByteSink& sink) const;

private:
    struct Part {
        Entry entry;
        const void* bytes;
    };
    std::vector<Part> parts_;
};

}  // namespace tavrin_l2::detail
