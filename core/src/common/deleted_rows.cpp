/*
 * Records deleted rows as a byte mask and a list, and builds from them the set of rows a search
 * reads. The mask stays empty until a first deletion, which stands for every row being live. The
 * live row list and the slot mask are made on first request under list_mutex_, and dropped when a
 * deletion or growth outdates them. SearchRows joins the live mask with the caller's allowed mask.
 */
#include "common/deleted_rows.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tavrin_l2::detail {

// Each object keeps its own mutex and neither is locked, so no other thread may be using either
// one. The source's vectors are cleared because a moved-from vector has no promised content, and
// an empty mask must mean no deletions.
DeletedRows& DeletedRows::operator=(DeletedRows&& other) noexcept {
    if (this == &other) return *this;
    live_ = std::move(other.live_);
    deleted_ = std::move(other.deleted_);
    live_rows_ = std::move(other.live_rows_);
    live_slots_ = std::move(other.live_slots_);
    other.live_.clear();
    other.deleted_.clear();
    return *this;
}

// Rows must be distinct and within [0, n): they are copied as given, without the checks mark
// makes.
DeletedRows DeletedRows::of(const int32_t* sorted_rows, int64_t count, int32_t n) {
    DeletedRows d;
    if (count == 0) return d;
    d.live_.assign(size_t(n), 1);
    d.deleted_.assign(sorted_rows, sorted_rows + count);
    for (int32_t row : d.deleted_) d.live_[size_t(row)] = 0;
    return d;
}

int64_t DeletedRows::mark(const int32_t* rows, int64_t count, int32_t n) {
    // Every row is checked before any is marked: a bad one deletes nothing.
    for (int64_t p = 0; p < count; ++p)
        if (rows[p] < 0 || rows[p] >= n)
            throw std::out_of_range("delete: row " + std::to_string(rows[p]) +
                                    " is outside the index's rows [0, " + std::to_string(n) + ")");
    if (count <= 0) return 0;
    // The first deletion pays for the mask once; every later one costs its own rows.
    if (live_.empty()) live_.assign(size_t(n), 1);
    // Counts rows that were live until now. For {3, 3, 5} with 5 already deleted it ends at 1, and
    // deleted_ gains 3 once.
    int64_t fresh = 0;
    for (int64_t p = 0; p < count; ++p) {
        uint8_t& live = live_[size_t(rows[p])];
        if (!live) continue;
        live = 0;
        deleted_.push_back(rows[p]);
        ++fresh;
    }
    if (fresh > 0) {
        std::lock_guard<std::mutex> lock(list_mutex_);
        live_rows_.reset();
        live_slots_.reset();
    }
    return fresh;
}

// Added rows start live. n must not be below the present size, or deleted_ would name rows the
// mask lacks.
void DeletedRows::grow_to(int32_t n) {
    if (live_.empty()) return;
    live_.resize(size_t(n), 1);
    std::lock_guard<std::mutex> lock(list_mutex_);
    live_rows_.reset();
    live_slots_.reset();
}

std::vector<int32_t> DeletedRows::sorted() const {
    std::vector<int32_t> rows = deleted_;
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::shared_ptr<const std::vector<int32_t>> DeletedRows::live_rows(
    const kernels::KernelTable& kt) const {
    std::lock_guard<std::mutex> lock(list_mutex_);
    if (!live_rows_)
        live_rows_ = std::make_shared<const std::vector<int32_t>>(
            allowed_rows(kt, live_.data(), int32_t(live_.size())));
    return live_rows_;
}

// The cache is not keyed by its arguments, so calls must pass the same slots until it is dropped.
// With slot_rows {2, 0, 1} and row 0 deleted, the mask is {1, 0, 1}.
std::shared_ptr<const std::vector<uint8_t>> DeletedRows::live_slots(const int32_t* slot_rows,
                                                                    int64_t slots) const {
    if (live_.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(list_mutex_);
    if (!live_slots_) {
        auto mask = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(slots));
        for (int64_t p = 0; p < slots; ++p) (*mask)[size_t(p)] = live_[size_t(slot_rows[p])];
        live_slots_ = std::move(mask);
    }
    return live_slots_;
}

// The result may point into `allowed`, `deleted` or `scratch`, so all three must outlive its use;
// null means no row is excluded.
const uint8_t* live_allowed_mask(int32_t n, const uint8_t* allowed, const DeletedRows& deleted,
                                 std::vector<uint8_t>& scratch) {
    const uint8_t* live = deleted.live_mask();
    if (!live) return allowed;
    if (!allowed) return live;
    scratch.resize(size_t(std::max(n, 0)));
    // Bytes, not booleans: the compiler widens this loop to whole vectors.
    for (int64_t i = 0; i < n; ++i) scratch[size_t(i)] = uint8_t(allowed[i] != 0) & live[i];
    return scratch.data();
}

SearchRows::SearchRows(const kernels::KernelTable& kt, int32_t n, const uint8_t* allowed,
                       const DeletedRows& deleted) {
    mask_ = live_allowed_mask(n, allowed, deleted, combined_);
    if (!mask_) {
        set_ = RowSet::whole(n);
    } else if (!allowed) {
        // Only deletions: the live rows, listed once for every search.
        shared_ = deleted.live_rows(kt);
        // shared_ keeps this list alive even if a later deletion drops the cached one.
        set_ = RowSet::list(*shared_, mask_);
    } else {
        own_ = allowed_rows(kt, mask_, n);
        set_ = RowSet::list(own_, mask_);
    }
}

}  // namespace tavrin_l2::detail
