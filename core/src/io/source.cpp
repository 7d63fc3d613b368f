/*
 * Gives a loader one read interface over three kinds of storage: a file read with pread, a file
 * mapped whole, and bytes already in memory. Files are opened and checked first, and their size is
 * fixed at that moment; the factory then picks the mapped or the ranged form. The mapped and
 * in-memory forms also expose a direct pointer, and hand out a shared owner that must be held for
 * as long as that pointer is used.
 */
#include "io/source.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <tavrin_l2/index_file.hpp>

namespace tavrin_l2::detail {
namespace {

[[noreturn]] void os_failure(const std::string& what, const std::string& path, int error) {
    throw FileError(path + ": " + what + ": " + std::strerror(error), path, error);
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

int open_for_reading(const std::string& path, uint64_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) os_failure("cannot open", path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        os_failure("cannot stat", path, error);
    }
    // A directory also opens with O_RDONLY, so it is turned away here, and st_size is a byte count
    // to rely on only for a regular file.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::invalid_argument(path + ": not a regular file");
    }
    size = uint64_t(st.st_size);
    return fd;
}

// A file read a range at a time.
class ReadFile : public Source {
public:
    ReadFile(const std::string& path, int fd, uint64_t size) : Source(path, size) { fd_.fd = fd; }

    void read(uint64_t offset, uint64_t length, void* out) const override {
        auto* to = static_cast<uint8_t*>(out);
        while (length > 0) {
            // Caps each request at 1 GiB: a 2.5 GiB range takes at least three calls, of 1, 1 and
            // 0.5 GiB, and more if pread returns short.
            const size_t chunk = size_t(std::min<uint64_t>(length, uint64_t(1) << 30));
            const ssize_t got = ::pread(fd_.fd, to, chunk, off_t(offset));
            if (got < 0) {
                // Interrupted before any byte arrived, so the same range is asked for again.
                if (errno == EINTR) continue;
                os_failure("cannot read", name(), errno);
            }
            // Zero means end of file; without the throw the loop would never end, since length
            // would stop shrinking.
            if (got == 0)
                throw std::invalid_argument(name() +
                                            ": the file is shorter than when it was opened "
                                            "(it changed while it was being loaded)");
            to += got;
            offset += uint64_t(got);
            length -= uint64_t(got);
        }
    }

private:
    Descriptor fd_;
};

// A read-only shared mapping of a whole file: every process that maps the file reads
// the same pages of the page cache.
struct Mapping {
    void* at = nullptr;
    size_t size = 0;
    // `at` stays null until mmap has succeeded, so a failed mapping is never unmapped.
    ~Mapping() {
        if (at) ::munmap(at, size);
    }
};

class MappedFile : public Source {
public:
    MappedFile(const std::string& path, std::shared_ptr<Mapping> mapping, uint64_t size)
        : Source(path, size), mapping_(std::move(mapping)) {}

    void read(uint64_t offset, uint64_t length, void* out) const override {
        if (length > 0) std::memcpy(out, bytes() + offset, size_t(length));
    }
    const uint8_t* bytes() const override { return static_cast<const uint8_t*>(mapping_->at); }
    // Shares ownership of the mapping, not of this object, so the pages stay mapped after the
    // source itself is gone.
    std::shared_ptr<const void> keeper() const override { return mapping_; }

private:
    std::shared_ptr<Mapping> mapping_;
};

class Memory : public Source {
public:
    Memory(const uint8_t* bytes, uint64_t size, std::shared_ptr<const void> keeper,
           const std::string& name)
        : Source(name, size), bytes_(bytes), keeper_(std::move(keeper)) {}

    void read(uint64_t offset, uint64_t length, void* out) const override {
        // An empty file in memory may have no bytes at all to point at.
        if (length > 0) std::memcpy(out, bytes_ + offset, size_t(length));
    }
    const uint8_t* bytes() const override { return bytes_; }
    std::shared_ptr<const void> keeper() const override { return keeper_; }

private:
    const uint8_t* bytes_;
    std::shared_ptr<const void> keeper_;
};

}  // namespace

std::shared_ptr<Source> Source::file(const std::string& path, bool map) {
    uint64_t size = 0;
    const int fd = open_for_reading(path, size);
    // mmap refuses a length of zero, so an empty file is served by ReadFile even when `map` is
    // set, and its bytes() is null.
    if (!map || size == 0) return std::make_shared<ReadFile>(path, fd, size);
    // A mapping outlives its descriptor, so this closes the file on return as well as on a throw.
    Descriptor owned{fd};
    auto mapping = std::make_shared<Mapping>();
    void* at = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) os_failure("cannot map", path, errno);
    mapping->at = at;
    mapping->size = size_t(size);
    return std::make_shared<MappedFile>(path, std::move(mapping), size);
}

std::shared_ptr<Source> Source::memory(const uint8_t* bytes, uint64_t size,
                                       std::shared_ptr<const void> keeper,
                                       const std::string& name) {
    return std::make_shared<Memory>(bytes, size, std::move(keeper), name);
}

}  // namespace tavrin_l2::detail
