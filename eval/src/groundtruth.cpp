// Reader for BigANN-style ground-truth files: int32 nq, int32 k, then nq records of
// k int32 ids immediately followed by that record's k 4-byte distances.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>

#include "tavrin_l2/eval.hpp"

namespace tavrin_l2 {

namespace {

// Closes the file on every way out of the reader, throws included.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// A header is untrusted input. Under Linux overcommit, asking for more than the
// machine has does not reliably fail in operator new: the zero-filling of rows or
// buffers touches the pages and the OOM killer ends the whole interpreter. Refusing
// such a request up front turns it into bad_alloc, which Python sees as MemoryError.
void refuse_beyond_physical_memory(std::uint64_t bytes) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return;  // unknown: leave it to the allocator
    const std::uint64_t physical =
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    if (bytes > physical) throw std::bad_alloc();
}

// A header's k asks for two buffers of k items, but a regular file can only ever
// supply what is left in it: a 16-byte file claiming k = 2^30 must not cost 8 GiB of
// zero-filled buffers. A record needs 8k bytes, so when fewer than 4k are left no
// read can fill a buffer, and buffers of the items left behave exactly like k-item
// ones (the first read comes up short). Pipes, devices and anything fstat cannot
// size keep the full k, still bounded by the physical-memory check.
std::size_t items_left_in_regular_file(std::FILE* f) {
    constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return kUnbounded;
    const long pos = std::ftell(f);
    if (pos < 0) return kUnbounded;
    if (st.st_size <= pos) return 0;
    return static_cast<std::size_t>(st.st_size - pos) / sizeof(int32_t);
}

// The header reads may come up short; the fields then keep whatever the read left
// in them, so a file shorter than 8 bytes is not an error. Wrapped so the result can
// be dropped without tripping warn_unused_result under _FORTIFY_SOURCE.
void read_header_field(std::FILE* f, int32_t* field) {
    const std::size_t got = std::fread(field, sizeof(int32_t), 1, f);
    static_cast<void>(got);
}

}  // namespace

std::vector<std::vector<int32_t>> read_bigann_groundtruth(const std::string& path,
                                                          int32_t n_queries) {
    std::vector<std::vector<int32_t>> rows;

    const FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) return rows;  // a missing file is "no ground truth", not an error
    std::FILE* const f = file.get();

    int32_t nq = 0;
    int32_t k = 0;
    read_header_field(f, &nq);
    read_header_field(f, &k);

    const int32_t m = (n_queries > 0 && n_queries < nq) ? n_queries : nq;

    // Rows are sized before the buffers, so a negative nq reports the row-sizing
    // length error even when k is negative too. A negative m wraps to a huge size_t
    // on purpose: the standard library's length error is the documented outcome.
    if (m > 0) {
        refuse_beyond_physical_memory(static_cast<std::uint64_t>(m) * sizeof(std::vector<int32_t>));
    }
    rows.resize(static_cast<std::size_t>(m));

    // Same for a negative k: the vector constructor throws its own length error.
    std::size_t buffer_items = static_cast<std::size_t>(k);
    if (k > 0) {
        buffer_items = std::min(buffer_items, items_left_in_regular_file(f));
        refuse_beyond_physical_memory(2 * static_cast<std::uint64_t>(buffer_items) *
                                      sizeof(int32_t));
    }
    std::vector<int32_t> ids(buffer_items);
    // The distances are not needed, but reading them (rather than seeking past them)
    // keeps pipes and other unseekable files working.
    std::vector<int32_t> scratch(buffer_items);

    if (m <= 0) return rows;

    // With buffers shorter than k (a file too short for one record) every read asks
    // for fewer than k items and so ends the loop exactly where a k-item read would.
    const std::size_t want = static_cast<std::size_t>(k);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // A short read ends the loop quietly: this and all later rows stay empty,
        // including a record whose ids arrived but whose distances did not.
        if (std::fread(ids.data(), sizeof(int32_t), ids.size(), f) < want) break;
        if (std::fread(scratch.data(), sizeof(int32_t), scratch.size(), f) < want) break;
        rows[r] = ids;  // copy into an empty row allocates exactly k
    }
    return rows;
}

}  // namespace tavrin_l2
