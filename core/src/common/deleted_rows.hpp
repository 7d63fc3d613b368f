// Rows deleted from an index, and the rows a search may then return.
//
// A deleted row is left out of every search exactly as a row that an `allowed` mask
// does not allow: searches take the live rows as their allowed set (docs/exactness.md
// §6), so an answer is the one of an index built over the live rows alone. Deleting
// costs O(rows deleted): a byte a row says whether it lives, and the list of live rows
// that searches walk is made once, by the first search after a change, and shared by
// every search until the next change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/row_set.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

class DeletedRows {
public:
    DeletedRows() = default;
    DeletedRows(DeletedRows&& other) noexcept { *this = std::move(other); }
    DeletedRows& operator=(DeletedRows&& other) noexcept;
    DeletedRows(const DeletedRows&) = delete;
    DeletedRows& operator=(const DeletedRows&) = delete;

    // The deleted rows of an index of n rows, ascending and each below n (the caller
    // checks them).
    static DeletedRows of(const int32_t* sorted_rows, int64_t count, int32_t n);

    int64_t count() const { return int64_t(deleted_.size()); }
    bool any() const { return !deleted_.empty(); }
    bool has(int32_t row) const { return !live_.empty() && live_[size_t(row)] == 0; }
    // A byte a row, 0 for a deleted one; null while no row is deleted.
    const uint8_t* live_mask() const { return live_.empty() ? nullptr : live_.data(); }

    // Deletes rows[0 .. count) of an index of n rows; returns how many were live.
    // std::out_of_range, with nothing deleted, when a row is outside [0, n).
    int64_t mark(const int32_t* rows, int64_t count, int32_t n);
    // The index grew to n rows: the new ones live.
    void grow_to(int32_t n);
    // The deleted rows, ascending.
    std::vector<int32_t> sorted() const;
    // The live rows, ascending, listed by the first call after a change.
    std::shared_ptr<const std::vector<int32_t>> live_rows(const kernels::KernelTable& kt) const;
    // A byte a slot, 0 for a slot whose row is deleted, for codes laid out in another
    // order than the rows (slot_rows[p] is the row of slot p): searches that read slots
    // in order then read it in order too. Made by the first call after a change; null
    // while no row is deleted.
    std::shared_ptr<const std::vector<uint8_t>> live_slots(const int32_t* slot_rows,
                                                           int64_t slots) const;

private:
    std::vector<uint8_t> live_;     // empty while no row is deleted
    std::vector<int32_t> deleted_;  // in the order they were deleted
    mutable std::mutex list_mutex_;
    mutable std::shared_ptr<const std::vector<int32_t>> live_rows_;
    mutable std::shared_ptr<const std::vector<uint8_t>> live_slots_;
};

// The rows one search may return: the live rows that the caller's mask (a byte a row,
// or null for every row) allows.
class SearchRows {
public:
    SearchRows(const kernels::KernelTable& kt, int32_t n, const uint8_t* allowed,
               const DeletedRows& deleted);
    SearchRows(const SearchRows&) = delete;
    SearchRows& operator=(const SearchRows&) = delete;

    const RowSet& rows() const { return set_; }
    // The same rows as a mask of a byte a row, or null for every row.
    const uint8_t* mask() const { return mask_; }

private:
    std::vector<uint8_t> combined_;
    std::vector<int32_t> own_;
    std::shared_ptr<const std::vector<int32_t>> shared_;
    const uint8_t* mask_ = nullptr;
    RowSet set_;
};

// The mask of the rows a search may return, for searches that read a mask rather than
// a list: `allowed` itself while no row is deleted, the live rows' mask without a
// caller's mask, else both combined into `scratch`.
const uint8_t* live_allowed_mask(int32_t n, const uint8_t* allowed, const DeletedRows& deleted,
                                 std::vector<uint8_t>& scratch);

}  // namespace tavrin_l2::detail
