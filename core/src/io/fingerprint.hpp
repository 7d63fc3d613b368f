// The fingerprint an index file keeps of the base its index was built over, so that a
// load can refuse another base at a cost that does not grow with the base: the row
// count, the row width, and 1,024 rows spread evenly over the base (the first and the
// last among them; of a row wider than 4 KiB, its first and last 2 KiB).
//
// It catches another data set, a base cut short or grown, rows shuffled, shifted or
// rewritten in bulk, and any change to a sampled row. It cannot see a change confined
// to rows it does not sample: one row edited in a base of n rows goes unseen with
// probability 1 - 1024 / n.
#pragma once

#include <cstdint>

namespace tavrin_l2::detail {

constexpr int64_t kFingerprintRows = 1024;
constexpr int64_t kFingerprintRowBytes = 4096;

uint64_t fingerprint_rows(const uint8_t* base, int64_t n, int32_t dim);

}  // namespace tavrin_l2::detail
