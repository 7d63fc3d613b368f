// The rows a search looks at: the whole index, or an ascending list of rows (those a
// caller allowed). Searches walk positions 0 .. count - 1 of the set; a position's row
// keeps the index's numbering, so pair order, and with it every tie, is the same as
// in an index built over just these rows (docs/exactness.md §6).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

struct RowSet {
    int64_t count = 0;
    const int32_t* ids = nullptr;  // the listed rows; unused for the whole index
    bool listed = false;           // false: position p is row p
    // The mask the list came from (a byte per row of the index), when there is one: the
    // batches' shared passes walk every row and skip the ones it leaves out.
    const uint8_t* mask = nullptr;

    static RowSet whole(int32_t n) { return {n, nullptr, false, nullptr}; }
    static RowSet list(const std::vector<int32_t>& rows, const uint8_t* mask = nullptr) {
        return {int64_t(rows.size()), rows.data(), true, mask};
    }
    bool contiguous() const { return !listed; }
    // Whether the set holds `row` (a row of the index).
    bool has(int32_t row) const {
        if (!listed) return row < count;
        if (mask) return mask[row] != 0;
        return std::binary_search(ids, ids + count, row);
    }
    int32_t row(int64_t p) const { return listed ? ids[p] : int32_t(p); }
    // The rows of positions first .., or null when they are first, first + 1, ...
    const int32_t* rows_at(int64_t first) const { return listed ? ids + first : nullptr; }
};

// The rows whose mask byte is non-zero, ascending; n bytes are read.
std::vector<int32_t> allowed_rows(const kernels::KernelTable& kt, const uint8_t* mask, int32_t n);

// The rows a search over n rows may return: every row without a mask, else the rows
// the mask allows, listed once and held here.
class AllowedRows {
public:
    AllowedRows(const kernels::KernelTable& kt, int32_t n, const uint8_t* mask) {
        if (!mask) {
            set_ = RowSet::whole(n);
            return;
        }
        list_ = allowed_rows(kt, mask, n);
        set_ = RowSet::list(list_, mask);
    }
    // The set points into the list: neither may be copied apart.
    AllowedRows(const AllowedRows&) = delete;
    AllowedRows& operator=(const AllowedRows&) = delete;

    const RowSet& rows() const { return set_; }

private:
    std::vector<int32_t> list_;
    RowSet set_;
};

}  // namespace tavrin_l2::detail
