// An index file opened for a load: its header and section table, checked, and its
// sections handed out as arrays, copied into memory of their own or borrowed where
// they lie in the mapping, and checked against their checksum when asked.
//
// Nothing is allocated before the file's own size vouches for it: every section's
// length is checked against the size the arrays of the header's counts need, and every
// section lies inside the file, so a lying header can ask for at most the file's size.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tavrin_l2/index_file.hpp>

#include "common/stored_array.hpp"
#include "io/checksum.hpp"
#include "io/format.hpp"
#include "io/source.hpp"

namespace tavrin_l2 {

struct IndexFile::Impl {
    std::shared_ptr<detail::Source> source;
    bool map = false, verify = false;
    detail::Header header;
    std::vector<detail::Entry> entries;

    const std::string& name() const { return source->name(); }
    [[noreturn]] void fail(const std::string& problem) const {
        throw std::invalid_argument(name() + ": " + problem);
    }
    const detail::Entry* find(detail::SectionId id) const;

    // a x b, the element count of a section: more than the file's bytes (or an
    // overflow) can only come from a lying header, and is said so before anything is
    // allocated.
    int64_t elements(int64_t a, int64_t b, const char* what) const {
        int64_t product = 0;
        if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &product) ||
            uint64_t(product) > source->size())
            fail(std::string("its header's ") + what + " (" + std::to_string(a) + " x " +
                 std::to_string(b) + ") is more than the file holds");
        return product;
    }

    // The section `id` as `count` elements of T: the file must hold it with exactly
    // that many bytes.
    template <typename T>
    detail::StoredArray<T> array(detail::SectionId id, int64_t count) const {
        const detail::Entry& e = required(id, uint64_t(count) * sizeof(T));
        const uint8_t* mapped = map ? source->bytes() : nullptr;
        if (mapped && reinterpret_cast<uintptr_t>(mapped + e.offset) % alignof(T) == 0) {
            const T* at = reinterpret_cast<const T*>(mapped + e.offset);
            if (verify) check_sum(e, mapped + e.offset);
            return detail::StoredArray<T>::borrowed(at, count, source->keeper());
        }
        auto a = detail::StoredArray<T>::allocate(count);
        read_checked(e, a.mutable_data());
        return a;
    }
    // A small section copied into a vector.
    template <typename T>
    std::vector<T> vector(detail::SectionId id, int64_t count) const {
        const detail::Entry& e = required(id, uint64_t(count) * sizeof(T));
        std::vector<T> v(static_cast<size_t>(count));
        read_checked(e, v.data());
        return v;
    }

private:
    const detail::Entry& required(detail::SectionId id, uint64_t bytes) const;
    void read_checked(const detail::Entry& e, void* out) const;
    void check_sum(const detail::Entry& e, const uint8_t* bytes) const;
};

}  // namespace tavrin_l2
