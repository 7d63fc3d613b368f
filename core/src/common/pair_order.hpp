// (value, index) pairs packed into one 64-bit key whose unsigned order is the pair
// order: value first, then the smaller index.
//
// The value's bits are mapped to an unsigned integer that sorts like the float
// (-0.0 and +0.0 share a key, so they tie and the index decides). NaN has no place
// among the numbers, so every NaN takes the largest key and NaNs order by index:
// selections and sorts then see a strict total order even for NaN queries.
#pragma once

#include <cstdint>
#include <cstring>

namespace tavrin_l2::detail {

inline uint32_t orderable_bits(float value) {
    if (value != value) return 0xffffffffu;
    if (value == 0.0f) value = 0.0f;
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline uint64_t pair_key(float value, int32_t index) {
    return (uint64_t(orderable_bits(value)) << 32) | uint32_t(index);
}

inline int32_t key_index(uint64_t key) { return int32_t(uint32_t(key)); }

// The value a key was made from (negative zero comes back as zero, any NaN as a
// quiet NaN).
inline float key_value(uint64_t key) {
    const uint32_t ordered = uint32_t(key >> 32);
    const uint32_t bits = (ordered & 0x80000000u) ? (ordered & 0x7fffffffu) : ~ordered;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace tavrin_l2::detail
