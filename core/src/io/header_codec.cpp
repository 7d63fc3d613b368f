// The header and the section table as bytes: each field written and read a byte at a
// time in little-endian order, so the file is the same whatever the machine.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "io/checksum.hpp"
#include "io/format.hpp"

namespace tavrin_l2::detail {
namespace {

// Field offsets in the header.
enum : size_t {
    // These offsets are the file format itself: moving one makes existing files unreadable unless
    // kFormatVersion changes too. encode_header and decode_header both go through them, so a field
    // has the same place in both directions.
    kAtMagic = 0,
    kAtVersion = 8,
    kAtKind = 12,
    kAtHeaderBytes = 16,
    kAtSections = 20,
    kAtFileBytes = 24,
    kAtDim = 32,
    kAtStage1Dim = 36,
    kAtSeed = 40,
    kAtK = 44,
    kAtK1Fraction = 48,
    kAtK1Min = 56,
    kAtThreads = 60,
    kAtPostfilter = 64,
    kAtLists = 68,
    kAtIterations = 72,
    kAtRowsPerList = 76,
    kAtRows = 80,
    kAtDeleted = 88,
    kAtMaxNorm = 96,
    kAtMaxResidNorm = 100,
    kAtLooseFloor = 104,
    kAtPrincipalRows = 108,
    kAtBasisDefect = 112,
    kAtPrincipalDefect = 120,
    kAtFingerprint = 128,
    kAtTableChecksum = 136,
    // The checksum fills the last four bytes and covers the 252 before it. Bytes 140 to 251 belong
    // to no field; they are written as zeros, and the checksum covers them as well.
    kAtHeaderChecksum = 252,
};

// Lowest byte first: 0x01020304 is stored as 04 03 02 01. Shifting the value, rather than copying
// its memory, keeps the result independent of the machine's byte order.
void put_u32(uint8_t* at, uint32_t v) {
    for (int b = 0; b < 4; ++b) at[b] = uint8_t(v >> (8 * b));
}
void put_u64(uint8_t* at, uint64_t v) {
    for (int b = 0; b < 8; ++b) at[b] = uint8_t(v >> (8 * b));
}
// The float's bit pattern goes through the integer path, so 1.0f, which is 0x3F800000, is stored
// as 00 00 80 3F and comes back bit for bit.
void put_f32(uint8_t* at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_u32(at, bits);
}
// An exact round trip matters here: PartitionedIndex::load compares the principal defect with a
// recomputed one by memcmp, so a single changed bit would refuse the file.
void put_f64(uint8_t* at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    put_u64(at, bits);
}
uint32_t get_u32(const uint8_t* at) {
    uint32_t v = 0;
    // The byte is widened before the shift; left as a promoted int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    for (int b = 0; b < 4; ++b) v |= uint32_t(at[b]) << (8 * b);
    return v;
}
uint64_t get_u64(const uint8_t* at) {
    uint64_t v = 0;
    // Without the cast to 64 bits, the shifts of 32 and more would exceed the width of int, which
    // is undefined.
    for (int b = 0; b < 8; ++b) v |= uint64_t(at[b]) << (8 * b);
    return v;
}
// Negative values survive as two's complement: -1 is written as 0xFFFFFFFF and reads back as -1,
// so the range checks in decode_header can see it.
int32_t get_i32(const uint8_t* at) { return int32_t(get_u32(at)); }
float get_f32(const uint8_t* at) {
    const uint32_t bits = get_u32(at);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}
double get_f64(const uint8_t* at) {
    const uint64_t bits = get_u64(at);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// A known section's name; null for an id this version does not know.
const char* known_name(uint32_t id) {
    // SectionId has a fixed underlying type, so casting an id that matches no enumerator is well
    // defined and simply falls out of the switch. A new section needs a case here as well as an
    // enumerator, or opened() refuses files that mark it required.
    switch (SectionId(id)) {
        case SectionId::projection: return "projection";
        case SectionId::steps: return "steps";
        case SectionId::codes: return "codes";
        case SectionId::norms: return "norms";
        case SectionId::resid_norms: return "resid_norms";
        case SectionId::loose_rows: return "loose_rows";
        case SectionId::deleted: return "deleted";
        case SectionId::base: return "base";
        case SectionId::slot_rows: return "slot_rows";
        case SectionId::list_offsets: return "list_offsets";
        case SectionId::centroids: return "centroids";
        case SectionId::list_radius2: return "list_radius2";
        case SectionId::list_radius: return "list_radius";
        case SectionId::principal_basis: return "principal_basis";
    }
    return nullptr;
}

}  // namespace

// The caller must have set sections, file_bytes and table_checksum already, as FileWriter::write
// does; only the header's own checksum is computed here.
std::vector<uint8_t> encode_header(const Header& h) {
    std::vector<uint8_t> out(kHeaderBytes, 0);
    uint8_t* p = out.data();
    std::memcpy(p + kAtMagic, kMagic, sizeof(kMagic));
    put_u32(p + kAtVersion, h.version);
    put_u32(p + kAtKind, uint32_t(h.kind));
    put_u32(p + kAtHeaderBytes, uint32_t(kHeaderBytes));
    put_u32(p + kAtSections, h.sections);
    put_u64(p + kAtFileBytes, h.file_bytes);
    put_u32(p + kAtDim, uint32_t(h.config.dim));
    put_u32(p + kAtStage1Dim, uint32_t(h.config.stage1_dim));
    put_u32(p + kAtSeed, uint32_t(h.config.seed));
    put_u32(p + kAtK, uint32_t(h.config.k));
    put_f64(p + kAtK1Fraction, h.config.k1_fraction);
    put_u32(p + kAtK1Min, uint32_t(h.config.k1_min));
    put_u32(p + kAtThreads, uint32_t(h.config.n_threads));
    // Written as exactly 0 or 1, the only two values decode_header accepts.
    put_u32(p + kAtPostfilter, h.config.postfilter ? 1u : 0u);
    put_u32(p + kAtLists, uint32_t(h.lists));
    put_u32(p + kAtIterations, uint32_t(h.training.iterations));
    put_u32(p + kAtRowsPerList, uint32_t(h.training.rows_per_list));
    put_u64(p + kAtRows, uint64_t(h.rows));
    put_u64(p + kAtDeleted, uint64_t(h.deleted));
    put_f32(p + kAtMaxNorm, h.max_norm);
    put_f32(p + kAtMaxResidNorm, h.max_resid_norm);
    put_f32(p + kAtLooseFloor, h.loose_resid_floor);
    put_u32(p + kAtPrincipalRows, uint32_t(h.principal_rows));
    put_f64(p + kAtBasisDefect, h.basis_defect);
    put_f64(p + kAtPrincipalDefect, h.principal_defect);
    put_u64(p + kAtFingerprint, h.fingerprint);
    put_u32(p + kAtTableChecksum, h.table_checksum);
    // This has to stay the last write: a field put after it would not be covered, and the reader
    // would report the header as damaged.
    put_u32(p + kAtHeaderChecksum, crc32c(0, p, kAtHeaderChecksum));
    return out;
}

// `p` must point at all 256 bytes. The fields of `h` are filled before their ranges are checked,
// so after a non-empty return `h` may hold refused values and must not be used.
std::string decode_header(const uint8_t* p, Header& h) {
    if (std::memcmp(p + kAtMagic, kMagic, sizeof(kMagic)) != 0)
        return "not an index file: it does not begin with the index files' magic bytes";
    // Version and header size are looked at before the checksum, because another version could
    // keep its checksum elsewhere: version 2 is reported as newer than version 1, not as damage.
    h.version = get_u32(p + kAtVersion);
    if (h.version != kFormatVersion)
        return "format version " + std::to_string(h.version) +
               (h.version > kFormatVersion ? ", newer than" : ", not") + " the version " +
               std::to_string(kFormatVersion) + " this library reads";
    if (get_u32(p + kAtHeaderBytes) != kHeaderBytes)
        return "its header claims " + std::to_string(get_u32(p + kAtHeaderBytes)) +
               " bytes; format " + std::to_string(kFormatVersion) + " has " +
               std::to_string(kHeaderBytes);
    if (crc32c(0, p, kAtHeaderChecksum) != get_u32(p + kAtHeaderChecksum))
        return "its header is damaged (checksum mismatch)";
    // From here on the bytes are those the writer summed, but a matching checksum does not make
    // the values sensible, so each count is still checked below. The kind is tested as a number
    // before it becomes an enum.
    const uint32_t kind = get_u32(p + kAtKind);
    if (kind != uint32_t(IndexKind::flat) && kind != uint32_t(IndexKind::partitioned))
        return "unknown index kind " + std::to_string(kind);
    h.kind = IndexKind(kind);
    h.sections = get_u32(p + kAtSections);
    h.file_bytes = get_u64(p + kAtFileBytes);
    h.config.dim = get_i32(p + kAtDim);
    h.config.stage1_dim = get_i32(p + kAtStage1Dim);
    h.config.seed = get_i32(p + kAtSeed);
    h.config.k = get_i32(p + kAtK);
    h.config.k1_fraction = get_f64(p + kAtK1Fraction);
    h.config.k1_min = get_i32(p + kAtK1Min);
    h.config.n_threads = get_i32(p + kAtThreads);
    // The raw word is kept for the check below, since the bool would turn a 2 into true and hide
    // it.
    const uint32_t postfilter = get_u32(p + kAtPostfilter);
    h.config.postfilter = postfilter != 0;
    h.lists = get_i32(p + kAtLists);
    h.training.iterations = get_i32(p + kAtIterations);
    h.training.rows_per_list = get_i32(p + kAtRowsPerList);
    // A stored count with its top bit set turns negative here and is refused by the range checks.
    h.rows = int64_t(get_u64(p + kAtRows));
    h.deleted = int64_t(get_u64(p + kAtDeleted));
    h.max_norm = get_f32(p + kAtMaxNorm);
    h.max_resid_norm = get_f32(p + kAtMaxResidNorm);
    h.loose_resid_floor = get_f32(p + kAtLooseFloor);
    h.principal_rows = get_i32(p + kAtPrincipalRows);
    h.basis_defect = get_f64(p + kAtBasisDefect);
    h.principal_defect = get_f64(p + kAtPrincipalDefect);
    h.fingerprint = get_u64(p + kAtFingerprint);
    h.table_checksum = get_u32(p + kAtTableChecksum);

    // What the rest of the load sizes its reads by comes first.
    if (h.sections > kMostSections)
        return "its header lists " + std::to_string(h.sections) + " sections, more than the " +
               std::to_string(kMostSections) + " a file can hold";
    if (postfilter > 1) return "its header's postfilter flag is " + std::to_string(postfilter);
    if (h.config.dim < 0) return "its header gives a negative dim " + std::to_string(h.config.dim);
    if (h.config.stage1_dim < 0 || h.config.stage1_dim > kMaxStage1Dim)
        return "its header gives stage1_dim " + std::to_string(h.config.stage1_dim) +
               ", outside 0 .. " + std::to_string(kMaxStage1Dim);
    // The upper limit lets both load functions narrow the row count to int32_t without losing
    // bits.
    if (h.rows < 0 || h.rows > INT32_MAX)
        return "its header gives " + std::to_string(h.rows) + " rows, outside 0 .. 2^31 - 1";
    if (h.deleted < 0 || h.deleted > h.rows)
        return "its header gives " + std::to_string(h.deleted) + " deleted rows of " +
               std::to_string(h.rows);
    // A flat file must hold zeros in the partition fields, so stray values are refused rather than
    // ignored.
    if (h.kind == IndexKind::flat) {
        if (h.lists != 0 || h.principal_rows != 0 || h.training.iterations != 0 ||
            h.training.rows_per_list != 0)
            return "its header gives a flat index lists, training or principal directions";
    } else {
        // At least one list and no more lists than rows, which also means that a partitioned file
        // with 0 rows is refused.
        if (h.lists < 1 || h.lists > h.rows)
            return "its header gives " + std::to_string(h.lists) + " lists for " +
                   std::to_string(h.rows) + " rows";
        if (h.training.iterations < 1 || h.training.rows_per_list < 1)
            return "its header gives training settings no build accepts";
        // Rows of an orthonormal basis cannot outnumber its dimensions; PartitionedIndex::load
        // then applies a tighter limit of its own.
        if (h.principal_rows < 0 || h.principal_rows > h.config.dim)
            return "its header gives " + std::to_string(h.principal_rows) +
                   " principal directions for dim " + std::to_string(h.config.dim);
    }
    return {};
}

// An entry uses 28 of its 32 bytes: id at 0, flags at 4, offset at 8, length at 16 and checksum at
// 24. The last four stay zero.
std::vector<uint8_t> encode_table(const std::vector<Entry>& entries) {
    std::vector<uint8_t> out(entries.size() * kEntryBytes, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* p = out.data() + i * kEntryBytes;
        put_u32(p, entries[i].id);
        put_u32(p + 4, entries[i].flags);
        put_u64(p + 8, entries[i].offset);
        put_u64(p + 16, entries[i].length);
        put_u32(p + 24, entries[i].checksum);
    }
    return out;
}

// `bytes` must hold count x 32 bytes. Offsets and lengths are passed on as found; opened() checks
// them against the file.
std::vector<Entry> decode_table(const uint8_t* bytes, uint32_t count) {
    std::vector<Entry> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes + size_t(i) * kEntryBytes;
        // The values are matched to Entry's fields by position, so reordering that struct would
        // silently mix them up here.
        entries[i] = {get_u32(p), get_u32(p + 4), get_u64(p + 8), get_u64(p + 16), get_u32(p + 24)};
    }
    return entries;
}

std::string section_name(uint32_t id) {
    const char* name = known_name(id);
    return name ? std::string(name) + " section" : "section " + std::to_string(id);
}

bool known_section(uint32_t id) { return known_name(id) != nullptr; }

}  // namespace tavrin_l2::detail
