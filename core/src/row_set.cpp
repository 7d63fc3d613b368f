#include "row_set.hpp"

#include <cstring>

namespace tavrin_l2::detail {

std::vector<int32_t> allowed_rows(const uint8_t* mask, int32_t n) {
    std::vector<int32_t> rows;
    int32_t i = 0;
    // A sparse mask is mostly zero words: skip eight rows at a time.
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, mask + i, sizeof word);
        if (word == 0) continue;
        for (int32_t r = i; r < i + 8; ++r)
            if (mask[r]) rows.push_back(r);
    }
    for (; i < n; ++i)
        if (mask[i]) rows.push_back(i);
    return rows;
}

}  // namespace tavrin_l2::detail
