// Where a load reads an index file's bytes: a file, read with pread or mapped, or
// bytes already in memory (a pickle, a fuzz input).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavrin_l2::detail {

class Source {
public:
    virtual ~Source() = default;

    // A file by its path: mapped read-only and shared (`map`), or read a range at a
    // time. Throws FileError when it cannot be opened, sized or mapped.
    static std::shared_ptr<Source> file(const std::string& path, bool map);
    // `size` bytes at `bytes`, owned by `keeper`.
    static std::shared_ptr<Source> memory(const uint8_t* bytes, uint64_t size,
                                          std::shared_ptr<const void> keeper,
                                          const std::string& name);

    const std::string& name() const { return name_; }
    uint64_t size() const { return size_; }
    // Copies bytes [offset, offset + length), which the caller has checked lie within
    // size(). Throws std::invalid_argument when the file turns out shorter (it changed
    // under the load) and FileError when the read fails.
    virtual void read(uint64_t offset, uint64_t length, void* out) const = 0;
    // The bytes where they lie (a mapping or memory), or null for a file read by
    // ranges; keeper() owns them.
    virtual const uint8_t* bytes() const { return nullptr; }
    virtual std::shared_ptr<const void> keeper() const { return nullptr; }

protected:
    Source(std::string name, uint64_t size) : name_(std::move(name)), size_(size) {}

private:
    std::string name_;
    uint64_t size_;
};

}  // namespace tavrin_l2::detail
