// Compiled with -msse4.2 alone; called only after the CPU said it has SSE4.2.
#include <nmmintrin.h>

#include <cstring>

#include "io/checksum.hpp"

namespace tavrin_l2::detail::sse42 {

uint32_t crc32c(uint32_t crc, const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint64_t c = ~crc;
    for (; size >= 8; size -= 8, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
    }
    uint32_t c32 = uint32_t(c);
    for (; size > 0; --size, ++p) c32 = _mm_crc32_u8(c32, *p);
    return ~c32;
}

}  // namespace tavrin_l2::detail::sse42
