// Fuzz target for read_bigann_groundtruth: the input is the file, byte for byte.
//
// Each input is read as a regular file (a memfd opened through /proc/self/fd) with
// several row limits, and, when its k is small enough to afford, once more through a
// pipe, which fstat cannot size. Every call must give exactly what an independent
// model of the format predicts (rows or the standard library's exception), and must
// ask operator new for no more than the rows it returns plus a small multiple of the
// file: an absurd header has to fail before anything of its size is requested.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tavrin_l2/eval.hpp"

namespace {

using Rows = std::vector<std::vector<int32_t>>;
using tavrin_l2::fuzz::fail;

// Bytes that one reader call may request in total. operator new checks every
// request of the calling thread against it while armed, so an oversized request is
// reported before the allocator sees it.
thread_local bool t_armed = false;
thread_local std::uint64_t t_requested = 0;
thread_local std::uint64_t t_allowance = 0;

void* counted_new(std::size_t size) {
    if (t_armed) {
        t_requested += size;
        if (t_requested > t_allowance) {
            t_armed = false;
            fail("reader asked for more memory than the file and its rows justify",
                 static_cast<long long>(t_requested), static_cast<long long>(t_allowance));
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Every unaligned form is replaced, so that whatever allocates (libFuzzer uses the
// nothrow forms) is released by the matching replacement.
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Row lists longer than this are the header's right, but too slow to fuzz with.
constexpr std::int64_t kMaxRowsPerCall = 1 << 16;
// Pipes keep the full k-item buffers, so only small k are read through one.
constexpr std::int64_t kMaxPipeK = 1 << 16;

struct Outcome {
    enum Kind { kRows, kLengthError, kBadAlloc } kind = kRows;
    std::string message;
    Rows rows;
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.kind == b.kind && a.message == b.message && a.rows == b.rows;
}

struct Header {
    int32_t nq = 0;
    int32_t k = 0;
};

// The two header reads leave whatever bytes they got in zero-initialised fields.
Header header_of(const std::uint8_t* data, std::size_t size) {
    std::uint8_t bytes[8] = {};
    if (size > 0) std::memcpy(bytes, data, size < 8 ? size : 8);
    Header h;
    std::memcpy(&h.nq, bytes, 4);
    std::memcpy(&h.k, bytes + 4, 4);
    return h;
}

int32_t rows_wanted(const Header& h, int32_t n_queries) {
    return (n_queries > 0 && n_queries < h.nq) ? n_queries : h.nq;
}

// What the format says the reader returns for a file that fstat can size.
Outcome model(const std::uint8_t* data, std::size_t size, int32_t n_queries) {
    const Header h = header_of(data, size);
    const int32_t m = rows_wanted(h, n_queries);
    Outcome out;
    if (m < 0) {
        out.kind = Outcome::kLengthError;
        out.message = "vector::_M_default_append";
        return out;
    }
    if (static_cast<std::uint64_t>(m) * sizeof(std::vector<int32_t>) >
        tavrin_l2::fuzz::physical_memory_bytes()) {
        out.kind = Outcome::kBadAlloc;
        return out;
    }
    if (h.k < 0) {
        out.kind = Outcome::kLengthError;
        out.message = "cannot create std::vector larger than max_size()";
        return out;
    }
    out.rows.resize(static_cast<std::size_t>(m));
    const std::uint64_t record = 8 * static_cast<std::uint64_t>(h.k);
    for (std::uint64_t r = 0; r < static_cast<std::uint64_t>(m); ++r) {
        const std::uint64_t start = 8 + r * record;
        if (start + record > size) break;
        auto& row = out.rows[r];
        row.resize(static_cast<std::size_t>(h.k));
        if (h.k > 0) std::memcpy(row.data(), data + start, 4 * static_cast<std::size_t>(h.k));
    }
    return out;
}

Outcome read_counted(const std::string& path, int32_t n_queries, std::uint64_t allowance) {
    Outcome out;
    t_requested = 0;
    t_allowance = allowance;
    t_armed = true;
    try {
        out.rows = tavrin_l2::read_bigann_groundtruth(path, n_queries);
    } catch (const std::length_error& e) {
        out.kind = Outcome::kLengthError;
        out.message = e.what();
    } catch (const std::bad_alloc&) {
        out.kind = Outcome::kBadAlloc;
    }
    t_armed = false;
    return out;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) fail("write to the test file failed", n);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

int memfd() {
    static const int fd = memfd_create("tavrin_l2_gt", 0);
    if (fd < 0) fail("memfd_create failed");
    return fd;
}

Outcome read_through_pipe(const std::uint8_t* data, std::size_t size, int32_t n_queries,
                          std::uint64_t allowance) {
    int fds[2];
    if (pipe(fds) != 0) fail("pipe failed");
    if (size > 0 && fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size)) < 0 && size > 65536) {
        fail("pipe too small for the input", static_cast<long long>(size));
    }
    write_all(fds[1], data, size);
    close(fds[1]);
    Outcome out = read_counted(fd_path(fds[0]), n_queries, allowance);
    close(fds[0]);
    return out;
}

void check(const Outcome& got, const Outcome& want, int32_t n_queries, const char* how) {
    if (got == want) return;
    if (got.kind != want.kind) fail(how, got.kind, want.kind);
    if (got.message != want.message) fail("exception message differs", n_queries);
    if (got.rows.size() != want.rows.size()) {
        fail("row count differs", static_cast<long long>(got.rows.size()),
             static_cast<long long>(want.rows.size()));
    }
    fail("row contents differ", n_queries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return -1;
    const int fd = memfd();
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) fail("cannot reset the memfd");
    write_all(fd, data, size);
    const std::string path = fd_path(fd);
    const Header h = header_of(data, size);

    for (const int32_t n_queries : {0, std::numeric_limits<int32_t>::min(), 1, 3}) {
        const int32_t m = rows_wanted(h, n_queries);
        if (m > kMaxRowsPerCall && static_cast<std::uint64_t>(m) * sizeof(std::vector<int32_t>) <=
                                       tavrin_l2::fuzz::physical_memory_bytes()) {
            continue;
        }
        const Outcome want = model(data, size, n_queries);
        // The row list the header asks for (sized before k is looked at, so also paid
        // when k turns out negative), plus two buffers and the filled rows, each bounded
        // by the file.
        const bool rows_sized = m >= 0 && want.kind != Outcome::kBadAlloc;
        const std::uint64_t rows_bytes =
            rows_sized ? static_cast<std::uint64_t>(m) * sizeof(std::vector<int32_t>) : 0;
        const std::uint64_t allowance = rows_bytes + 4 * static_cast<std::uint64_t>(size) + 4096;
        check(read_counted(path, n_queries, allowance), want, n_queries, "regular file");

        if (h.k <= kMaxPipeK) {
            // Unsized input keeps k-item buffers; otherwise it must read the same.
            const std::uint64_t buffers = 8 * static_cast<std::uint64_t>(h.k > 0 ? h.k : 0);
            check(read_through_pipe(data, size, n_queries, allowance + buffers), want, n_queries,
                  "pipe");
        }
    }
    return 0;
}
