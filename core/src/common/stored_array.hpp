// An array an index reads on every search: either owned (allocated here) or borrowed
// where it lies in memory the index does not own, a mapped index file above all,
// kept alive by a shared keeper for as long as the array points into it. The
// searches read both the same way, through data().
//
// Owned memory comes from malloc, so that growing an array (rows added to an index)
// goes through realloc: for the large arrays glibc moves pages rather than bytes, so
// an add of a few rows to a million costs the new rows, not a copy of the old ones.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin_l2::detail {

inline uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    return uint64_t(pages) * uint64_t(page_size);
}

template <typename T>
class StoredArray {
    static_assert(std::is_trivially_copyable_v<T>, "stored arrays are copied as bytes");

public:
    StoredArray() = default;
    ~StoredArray() { std::free(owned_); }
    StoredArray(StoredArray&& other) noexcept { swap(other); }
    StoredArray& operator=(StoredArray&& other) noexcept {
        StoredArray(std::move(other)).swap(*this);
        return *this;
    }
    // Copies are made on purpose only (copy()): an array may hold a billion rows.
    StoredArray(const StoredArray&) = delete;
    StoredArray& operator=(const StoredArray&) = delete;

    // `count` uninitialised elements. A negative count throws std::bad_array_new_length,
    // as an array-new of that size must, and one beyond the machine's memory
    // std::bad_alloc.
    static StoredArray allocate(int64_t count) {
        StoredArray a;
        a.reallocate(count);
        a.size_ = count;
        return a;
    }
    static StoredArray filled(int64_t count, T value) {
        StoredArray a = allocate(count);
        for (int64_t i = 0; i < count; ++i) a.owned_[i] = value;
        return a;
    }
    static StoredArray of(const std::vector<T>& values) {
        return of(values.data(), int64_t(values.size()));
    }
    static StoredArray of(const T* values, int64_t count) {
        StoredArray a = allocate(count);
        if (count > 0) std::memcpy(a.owned_, values, size_t(count) * sizeof(T));
        return a;
    }
    // `count` elements at `at`, read where they lie; `keeper` owns that memory.
    static StoredArray borrowed(const T* at, int64_t count, std::shared_ptr<const void> keeper) {
        StoredArray a;
        a.borrowed_ = at;
        a.size_ = count;
        a.keeper_ = std::move(keeper);
        return a;
    }

    const T* data() const { return owned_ ? owned_ : borrowed_; }
    int64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool is_borrowed() const { return borrowed_ != nullptr; }
    const T& operator[](size_t i) const { return data()[i]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }

    // Writable elements: a borrowed array is first copied into memory of its own (a
    // mapped file is never written through).
    T* mutable_data() {
        if (borrowed_) make_owned();
        return owned_;
    }

    // `count` elements, the first min(count, size()) kept, the rest uninitialised.
    void resize(int64_t count) {
        if (borrowed_) make_owned();
        reallocate(count);
        size_ = count;
    }

    StoredArray copy() const { return of(data(), size_); }

    void swap(StoredArray& other) noexcept {
        std::swap(owned_, other.owned_);
        std::swap(borrowed_, other.borrowed_);
        std::swap(size_, other.size_);
        std::swap(keeper_, other.keeper_);
    }

private:
    void make_owned() {
        StoredArray own = copy();
        swap(own);
    }
    void reallocate(int64_t count) {
        if (count < 0 || uint64_t(count) > UINT64_MAX / sizeof(T))
            throw std::bad_array_new_length();
        const uint64_t bytes = uint64_t(count) * sizeof(T);
        // Left to the allocator, a request beyond the machine's memory could be granted
        // lazily and end with the process killed.
        if (bytes > physical_memory_bytes()) throw std::bad_alloc();
        // At least one byte, so that an empty array owns memory and data() is not null.
        void* grown = std::realloc(owned_, bytes > 0 ? size_t(bytes) : 1);
        if (!grown) throw std::bad_alloc();
        owned_ = static_cast<T*>(grown);
    }

    T* owned_ = nullptr;
    const T* borrowed_ = nullptr;
    int64_t size_ = 0;
    std::shared_ptr<const void> keeper_;
};

}  // namespace tavrin_l2::detail
