// CRC-32C (the Castagnoli polynomial, as iSCSI, ext4 and SCTP use it): every 1- and
// 2-bit error and every burst up to 32 bits in a section is caught, anything else but
// once in 2^32. CPUs with SSE4.2 compute it in hardware, eight bytes an instruction;
// others by tables. Both give the same value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin_l2::detail {

// The CRC-32C of bytes[0 .. size), continued from the CRC of what came before them
// (0 to start).
uint32_t crc32c(uint32_t crc, const void* bytes, size_t size);

// The table-driven computation alone, for tests that compare the two.
uint32_t crc32c_by_tables(uint32_t crc, const void* bytes, size_t size);

namespace sse42 {
uint32_t crc32c(uint32_t crc, const void* bytes, size_t size);
}  // namespace sse42

}  // namespace tavrin_l2::detail
