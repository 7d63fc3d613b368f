// The layout of an index file (docs/api.md, "Index files"): a header of 256 bytes, a
// table of sections, then the sections, each starting on a multiple of 64 bytes so
// that a mapped file's arrays lie on cache lines and can be read where they lie.
// Every field is little-endian and of a fixed width; the header, the table and every
// section carry a CRC-32C.
//
// A section is found by its id, never by its place: a later version adds an array as
// a new section, and marks it required when a reader that does not know it must
// refuse the file rather than load the index without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tavrin_l2/index_file.hpp>
#include <tavrin_l2/partitioned.hpp>
#include <tavrin_l2/tavrin_l2.hpp>

namespace tavrin_l2::detail {

constexpr char kMagic[8] = {'T', 'V', 'R', 'N', 'L', '2', 'I', 'X'};
constexpr uint32_t kFormatVersion = 1;
constexpr uint64_t kHeaderBytes = 256;
constexpr uint64_t kEntryBytes = 32;
constexpr uint64_t kSectionAlign = 64;
// More sections than any version writes: a table past this is damage, not data.
constexpr uint32_t kMostSections = 64;

enum class SectionId : uint32_t {
    // Both kinds: the encoding (index/encoding.hpp), the deleted rows, the base.
    projection = 1,   // stage1_dim x dim float32: the seeded basis of the bound stage
    steps = 2,        // stage1_dim float32: the quantisation steps
    codes = 3,        // n x stage1_dim int8, slot by slot
    norms = 4,        // n float32, slot by slot
    resid_norms = 5,  // n float32, slot by slot
    loose_rows = 6,   // (n + 63) / 64 uint64, one bit a slot
    deleted = 7,      // the deleted rows, int32 ascending
    base = 8,         // n x dim uint8, by row (optional)
    // A partitioned index (partition/state.hpp).
    slot_rows = 16,        // n int32: the row of each slot
    list_offsets = 17,     // lists + 1 int64
    centroids = 18,        // lists x dim uint8
    list_radius2 = 19,     // lists int32
    list_radius = 20,      // lists float64
    principal_basis = 21,  // basis_rows x dim float32
};

// Flags of a table entry.
constexpr uint32_t kRequired = 1;  // a reader that does not know the id refuses the file

struct Entry {
    uint32_t id = 0;
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t length = 0;    // bytes
    uint32_t checksum = 0;  // CRC-32C of the section's bytes
};

// Everything the header holds, decoded.
struct Header {
    uint32_t version = kFormatVersion;
    IndexKind kind = IndexKind::flat;
    uint32_t sections = 0;
    uint64_t file_bytes = 0;
    Config config;
    int32_t lists = 0;           // partitioned: the list count; flat: 0
    PartitionTraining training;  // partitioned only (zeros in a flat file)
    int64_t rows = 0;
    int64_t deleted = 0;
    float max_norm = 0.0f, max_resid_norm = 0.0f, loose_resid_floor = 0.0f;
    double basis_defect = 0.0;
    int32_t principal_rows = 0;  // partitioned: directions the assignment bounds with
    double principal_defect = 0.0;
    uint64_t fingerprint = 0;  // of the base (io/fingerprint.hpp)
    uint32_t table_checksum = 0;
};

// The header's 256 bytes and its checksum, and back. decode_header reports the first
// problem it finds as a message without the file's name, or returns an empty string.
std::vector<uint8_t> encode_header(const Header& h);
std::string decode_header(const uint8_t* bytes, Header& h);

std::vector<uint8_t> encode_table(const std::vector<Entry>& entries);
std::vector<Entry> decode_table(const uint8_t* bytes, uint32_t count);

// A section as messages name it ("codes section", "section 99"), and whether this
// version knows the id.
std::string section_name(uint32_t id);
bool known_section(uint32_t id);

}  // namespace tavrin_l2::detail
