// Ground-truth reader: layout (ids and distances interleaved per record), row count
// fixed from the header, quiet stop on short reads, the standard library's errors
// for negative counts, bad_alloc for headers larger than the machine, and the file
// handle released on every exit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrin_l2/eval.hpp"

// The largest single request seen by operator new, so a test can show that a
// hostile header is refused before anything of its size is asked for. This is the
// only translation unit of the eval test binary that replaces the global allocator.
namespace {
std::atomic<std::size_t> g_largest_new{0};
}  // namespace

// Kept out of line: inlined into callers, GCC pairs the malloc and free across the
// new/delete boundary and warns about a mismatch that does not exist.
[[gnu::noinline]] void* operator new(std::size_t size) {
    std::size_t seen = g_largest_new.load(std::memory_order_relaxed);
    while (size > seen && !g_largest_new.compare_exchange_weak(seen, size)) {
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tavrin_l2::read_bigann_groundtruth;
using Rows = std::vector<std::vector<int32_t>>;
using Words = std::vector<int32_t>;

constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr std::size_t kWholeFile = std::numeric_limits<std::size_t>::max();

// Open descriptors of this process; a leaked FILE* shows up as one more.
int open_fd_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// nq = 3, k = 2, three full records; distances are distinct from every id so a
// reader that returns distances (or ids and distances in the wrong layout) is seen.
const Words kThreeByTwo = {3,  2,                // header
                           10, 11, 9100, 9101,   // record 0: ids, distances
                           20, 21, 9200, 9201,   // record 1
                           30, 31, 9300, 9301};  // record 2
const Rows kThreeRows = {{10, 11}, {20, 21}, {30, 31}};

class GroundTruthFile : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "tavrin_l2_gt_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Writes the words in the machine's byte order, then keeps only the first
    // `keep_bytes` bytes, which is how truncated files are made.
    std::string write(const Words& words, std::size_t keep_bytes = kWholeFile) {
        std::string bytes(words.size() * sizeof(int32_t), '\0');
        if (!words.empty()) std::memcpy(bytes.data(), words.data(), bytes.size());
        if (keep_bytes < bytes.size()) bytes.resize(keep_bytes);
        const std::string path = dir_ + "/gt_" + std::to_string(counter_++) + ".ivecs";
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        EXPECT_TRUE(out.good()) << path;
        return path;
    }

    std::string dir_;
    int counter_ = 0;
};

// --- well-formed and short files --------------------------------------------

struct ReadCase {
    std::string name;
    Words words;
    std::size_t keep_bytes;
    int32_t n_queries;
    Rows expected;
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

class ReadGroundTruth : public GroundTruthFile, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadGroundTruth, ReturnsExpectedRows) {
    const ReadCase& c = GetParam();
    const std::string path = write(c.words, c.keep_bytes);
    const int fds_before = open_fd_count();

    const Rows rows = read_bigann_groundtruth(path, c.n_queries);

    EXPECT_EQ(rows, c.expected);
    // Filled rows are sized once at k, empty rows never allocated.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        EXPECT_EQ(rows[r].capacity(), rows[r].size()) << "row " << r;
    }
    EXPECT_EQ(open_fd_count(), fds_before) << "file handle leaked";
}

Words with_header(int32_t nq, int32_t k, Words body) {
    body.insert(body.begin(), {nq, k});
    return body;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadGroundTruth,
    testing::Values(
        ReadCase{"full_no_limit", kThreeByTwo, kWholeFile, 0, kThreeRows},
        ReadCase{"n_queries_caps_rows", kThreeByTwo, kWholeFile, 2, {{10, 11}, {20, 21}}},
        ReadCase{"n_queries_one", kThreeByTwo, kWholeFile, 1, {{10, 11}}},
        ReadCase{"n_queries_equal_to_nq", kThreeByTwo, kWholeFile, 3, kThreeRows},
        ReadCase{"n_queries_above_nq", kThreeByTwo, kWholeFile, 10, kThreeRows},
        ReadCase{"n_queries_negative", kThreeByTwo, kWholeFile, -1, kThreeRows},
        ReadCase{"n_queries_int_min", kThreeByTwo, kWholeFile, kIntMin, kThreeRows},
        // Cut inside record 1's ids: rows from there on stay empty but are present.
        ReadCase{"ends_inside_second_ids", kThreeByTwo, 8 + 16 + 4, 0, {{10, 11}, {}, {}}},
        // Record 1's ids complete, its distances not: that row is still empty.
        ReadCase{"ends_inside_second_distances", kThreeByTwo, 8 + 16 + 12, 0, {{10, 11}, {}, {}}},
        ReadCase{"ends_one_byte_short", kThreeByTwo, 8 + 48 - 1, 0, {{10, 11}, {20, 21}, {}}},
        ReadCase{"second_record_lacks_last_distance",
                 with_header(2, 2, {10, 11, 9100, 9101, 20, 21, 9200, 9201}),
                 8 + 32 - 4,
                 0,
                 {{10, 11}, {}}},
        ReadCase{"header_only", with_header(2, 3, {}), kWholeFile, 0, {{}, {}}},
        // Only nq present: k keeps its preset 0, so nq empty rows.
        ReadCase{"header_missing_k", Words{3}, kWholeFile, 0, {{}, {}, {}}},
        ReadCase{"k_zero_gives_empty_rows",
                 with_header(4, 0, {1, 2, 3, 4, 5, 6}),
                 kWholeFile,
                 0,
                 {{}, {}, {}, {}}},
        ReadCase{
            "nq_zero_ignores_records", with_header(0, 2, {10, 11, 9100, 9101}), kWholeFile, 0, {}},
        ReadCase{
            "nq_zero_with_n_queries", with_header(0, 2, {10, 11, 9100, 9101}), kWholeFile, 5, {}},
        // More records than nq: the extra ones are never read.
        ReadCase{"nq_smaller_than_records_present",
                 with_header(1, 2, {10, 11, 9100, 9101, 20, 21, 9200, 9201}),
                 kWholeFile,
                 0,
                 {{10, 11}}},
        ReadCase{"trailing_bytes_ignored", with_header(1, 1, {42, 9000, 77}), 8 + 8 + 2, 0, {{42}}},
        ReadCase{"negative_ids_kept",
                 with_header(2, 3,
                             {-1, kIntMin, -7, 1, 2, 3,  //
                              0, kIntMax, -2, 4, 5, 6}),
                 kWholeFile,
                 0,
                 {{-1, kIntMin, -7}, {0, kIntMax, -2}}},
        // A header far beyond the machine is harmless when n_queries caps it.
        ReadCase{"huge_nq_capped_by_n_queries",
                 with_header(kIntMax, 1, {5, 9005, 6, 9006}),
                 kWholeFile,
                 2,
                 {{5}, {6}}},
        ReadCase{"huge_nq_capped_then_short",
                 with_header(kIntMax, 1, {5, 9005}),
                 kWholeFile,
                 3,
                 {{5}, {}, {}}}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST_F(GroundTruthFile, EmptyFileGivesEmptyList) {
    EXPECT_TRUE(read_bigann_groundtruth(write({}), 0).empty());
}

TEST_F(GroundTruthFile, MissingFileGivesEmptyList) {
    const int fds_before = open_fd_count();
    EXPECT_TRUE(read_bigann_groundtruth(dir_ + "/does_not_exist.ivecs", 0).empty());
    EXPECT_TRUE(read_bigann_groundtruth(dir_ + "/no_such_dir/gt.ivecs", 5).empty());
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_F(GroundTruthFile, DirectoryGivesEmptyList) {
    // Opens on Linux, but every read fails, so the header stays 0 and 0.
    EXPECT_TRUE(read_bigann_groundtruth(dir_, 0).empty());
}

// --- headers the reader refuses ---------------------------------------------

struct BadHeaderCase {
    std::string name;
    int32_t nq;
    int32_t k;
    int32_t n_queries;
    std::string message;
};

std::ostream& operator<<(std::ostream& os, const BadHeaderCase& c) { return os << c.name; }

const std::string kRowsMsg = "vector::_M_default_append";
const std::string kBufferMsg = "cannot create std::vector larger than max_size()";

class RejectsNegativeCounts : public GroundTruthFile,
                              public testing::WithParamInterface<BadHeaderCase> {};

TEST_P(RejectsNegativeCounts, ThrowsLengthErrorAndClosesFile) {
    const BadHeaderCase& c = GetParam();
    const std::string path = write(with_header(c.nq, c.k, {10, 11, 9100, 9101}));
    const int fds_before = open_fd_count();

    try {
        read_bigann_groundtruth(path, c.n_queries);
        ADD_FAILURE() << "expected std::length_error";
    } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(open_fd_count(), fds_before) << "file handle leaked on the error path";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectsNegativeCounts,
    testing::Values(BadHeaderCase{"negative_k", 3, -1, 0, kBufferMsg},
                    BadHeaderCase{"negative_k_capped_rows", 3, -2, 1, kBufferMsg},
                    // Buffers are created before the row count is looked at.
                    BadHeaderCase{"negative_k_with_nq_zero", 0, -1, 0, kBufferMsg},
                    BadHeaderCase{"int_min_k", 1, kIntMin, 0, kBufferMsg},
                    BadHeaderCase{"negative_nq", -1, 2, 0, kRowsMsg},
                    // n_queries cannot rescue a negative nq: it only caps below a larger nq.
                    BadHeaderCase{"negative_nq_with_n_queries", -5, 2, 2, kRowsMsg},
                    BadHeaderCase{"int_min_nq", kIntMin, 2, 0, kRowsMsg},
                    // Rows are sized first, so a negative nq wins over a negative k.
                    BadHeaderCase{"both_negative", -1, -1, 0, kRowsMsg}),
    [](const testing::TestParamInfo<BadHeaderCase>& info) { return info.param.name; });

TEST_F(GroundTruthFile, HeaderBeyondPhysicalMemoryThrowsBadAllocWithoutAllocating) {
    // 2^31 - 1 empty rows would need about 48 GiB for the row objects alone.
    const std::string path = write(with_header(kIntMax, 1, {5, 9005}));
    const int fds_before = open_fd_count();

    g_largest_new.store(0);
    EXPECT_THROW(read_bigann_groundtruth(path, 0), std::bad_alloc);
    EXPECT_LT(g_largest_new.load(), std::size_t{1} << 20)
        << "the oversized row list was requested from the allocator";
    EXPECT_EQ(open_fd_count(), fds_before) << "file handle leaked on the error path";
}

}  // namespace
