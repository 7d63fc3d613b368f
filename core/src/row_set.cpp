/*
 * Turns a byte mask over n rows into the ascending list of the rows it allows. A single slice is
 * scanned straight into the result; several are scanned in parallel, each into a vector of its own
 * so that no two share one, and the vectors are then joined in slice order, which keeps the list
 * ascending whichever slice finishes first.
 */
#include "row_set.hpp"

#include <algorithm>

#include "kernels/kernels.hpp"
#include "parallel.hpp"

namespace tavrin_l2::detail {

namespace {

// Appends the rows of [begin, end) whose mask byte is not zero, ascending, a stretch
// at a time through a buffer on the stack.
void append_allowed(const uint8_t* mask, int32_t begin, int32_t end, std::vector<int32_t>& rows) {
    constexpr int64_t kStretch = 4096;
    int32_t buffer[kStretch + kernels::kRowsSlack];
    const kernels::KernelTable& kt = kernels::active_table();
    // The counter is 64-bit, so stepping past an end near INT32_MAX cannot overflow. Rows 0 to
    // 10000 go in stretches of 4096, 4096 and 1808.
    for (int64_t at = begin; at < end; at += kStretch) {
        const int64_t count = std::min<int64_t>(kStretch, end - at);
        const int64_t held = kt.nonzero_rows(mask + at, int32_t(at), count, buffer);
        rows.insert(rows.end(), buffer, buffer + held);
    }
}

}  // namespace

std::vector<int32_t> allowed_rows(const uint8_t* mask, int32_t n) {
    const Slices slices = Slices::for_team(n, 1);
    if (slices.count == 1) {
        std::vector<int32_t> rows;
        append_allowed(mask, 0, n, rows);
        return rows;
    }
    std::vector<std::vector<int32_t>> parts(size_t(slices.count));
    parallel_for_each(slices.count, [&](int64_t s) {
        append_allowed(mask, int32_t(slices.begin(s)), int32_t(slices.end(s)), parts[size_t(s)]);
    });
    size_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::vector<int32_t> rows;
    rows.reserve(total);
    for (const auto& part : parts) rows.insert(rows.end(), part.begin(), part.end());
    return rows;
}

}  // namespace tavrin_l2::detail
