#include "io/fingerprint.hpp"

#include <algorithm>
#include <cstring>

#include <tavrin_l2/index_file.hpp>

namespace tavrin_l2::detail {
namespace {

// A multiply-and-shift mix of 64-bit words: not a cryptographic hash (the fingerprint
// guards against mistakes, not adversaries), but every bit of a word reaches every
// bit of the state within two words.
class Mixer {
public:
    void add(uint64_t word) {
        h_ = (h_ ^ word) * 0x9E3779B97F4A7C15ull;
        h_ ^= h_ >> 29;
    }
    void add_bytes(const uint8_t* bytes, int64_t count) {
        int64_t p = 0;
        for (; p + 8 <= count; p += 8) {
            uint64_t w;
            std::memcpy(&w, bytes + p, 8);
            add(w);
        }
        uint64_t tail = 0;
        std::memcpy(&tail, bytes + p, size_t(count - p));
        add(tail ^ (uint64_t(count - p) << 56));
    }
    uint64_t value() const {
        uint64_t h = h_;
        h ^= h >> 31;
        h *= 0xD6E8FEB86659FD93ull;
        h ^= h >> 32;
        return h;
    }

private:
    uint64_t h_ = 0x243F6A8885A308D3ull;
};

}  // namespace

uint64_t fingerprint_rows(const uint8_t* base, int64_t n, int32_t dim) {
    Mixer m;
    m.add(uint64_t(n));
    m.add(uint64_t(uint32_t(dim)));
    if (n <= 0 || dim <= 0) return m.value();
    const int64_t samples = std::min(n, kFingerprintRows);
    const int64_t half = kFingerprintRowBytes / 2;
    for (int64_t i = 0; i < samples; ++i) {
        // Evenly spread, the first row and the last among them.
        const int64_t row = samples == 1 ? 0 : i * (n - 1) / (samples - 1);
        const uint8_t* bytes = base + row * int64_t(dim);
        m.add(uint64_t(row));
        if (dim <= kFingerprintRowBytes) {
            m.add_bytes(bytes, dim);
        } else {
            m.add_bytes(bytes, half);
            m.add_bytes(bytes + dim - half, half);
        }
    }
    return m.value();
}

}  // namespace tavrin_l2::detail

namespace tavrin_l2 {

uint64_t base_fingerprint(const uint8_t* base, int64_t n, int32_t dim) {
    return detail::fingerprint_rows(base, n, dim);
}

}  // namespace tavrin_l2
