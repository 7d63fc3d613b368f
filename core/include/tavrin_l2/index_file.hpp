// Index files: one format for both index kinds (docs/api.md, "Index files").
//
// A saved index holds everything its build derived from the rows; the rows themselves
// stay the caller's (an index borrows its base) unless the file is asked to hold them
// too. Loading checks that the base it is given is the one the index was built over:
// the same row count and width, and a fingerprint of sampled rows.
//
// A load either copies the file's arrays into memory of the index's own, or reads them
// where they lie in a read-only shared mapping of the file, which the index keeps
// alive: processes that map one file share its pages.
//
// Every problem with a file throws std::invalid_argument whose message names the file
// and the problem; a file that cannot be opened or read throws FileError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "partitioned.hpp"
#include "tavrin_l2.hpp"

namespace tavrin_l2 {

enum class IndexKind : uint32_t { flat = 1, partitioned = 2 };

struct SaveOptions {
    // Whether the file holds the base too, so that it is a whole index on its own.
    bool include_base = false;
};

struct LoadOptions {
    // Read the arrays where they lie in a mapping of the file instead of copying them.
    bool map = false;
    // Whether every section's checksum is verified: 1 yes, 0 no, -1 (the default) for a
    // copied load only, which reads every byte anyway. A mapped load that verifies
    // reads every page of the file once; one that does not still checks everything a
    // search relies on to stay within its arrays.
    int verify = -1;
};

// An operating-system error opening, reading or writing a file; `error` is the errno.
class FileError : public std::runtime_error {
public:
    FileError(const std::string& what, const std::string& path, int error)
        : std::runtime_error(what), path_(path), error_(error) {}
    const std::string& path() const { return path_; }
    int error() const { return error_; }

private:
    std::string path_;
    int error_;
};

// An index file opened and checked as far as its header and section table: what kind
// of index it holds and with which settings, so that the caller can make the index to
// load it into.
class IndexFile {
public:
    static IndexFile open(const std::string& path, const LoadOptions& options = {});
    // The bytes of a file held in memory (a pickle, a fuzz input); `keeper` owns them.
    // A mapped load reads them where they lie, when they are aligned for it.
    static IndexFile in_memory(const uint8_t* bytes, size_t size,
                               std::shared_ptr<const void> keeper, const std::string& name,
                               const LoadOptions& options = {});

    const std::string& name() const;
    IndexKind kind() const;
    const Config& config() const;
    int64_t rows() const;
    int32_t lists() const;  // 0 for a flat index
    const PartitionTraining& training() const;
    bool holds_base() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    explicit IndexFile(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// Where a save writes its bytes, in order.
using ByteSink = std::function<void(const void* bytes, size_t size)>;

// The file of an index, written to `sink`. Throws std::logic_error before a build.
void write_index(const TavrinL2& index, const SaveOptions& options, const ByteSink& sink);
void write_index(const PartitionedIndex& index, const SaveOptions& options, const ByteSink& sink);

// write_index to `path`, atomically: the bytes go to a new file in the same folder,
// which is flushed to disk and then renamed over `path`, and the folder is flushed
// too. A save stopped at any point leaves whatever was at `path` whole.
void save_index(const TavrinL2& index, const std::string& path, const SaveOptions& options = {});
void save_index(const PartitionedIndex& index, const std::string& path,
                const SaveOptions& options = {});

// The 64-bit fingerprint a file keeps of the base its index was built over: the row
// count, the row width and a sample of rows spread evenly over the base.
uint64_t base_fingerprint(const uint8_t* base, int64_t n, int32_t dim);

}  // namespace tavrin_l2
