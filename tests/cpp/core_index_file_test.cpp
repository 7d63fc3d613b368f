// Index files: a saved and loaded index, copied or mapped, holds the arrays of the one
// saved and answers every search with the same bits at every team size and kernel
// level; the checksum and the fingerprint are what they say. Damaged files are the
// Python tests' table (tests/python/test_index_files.py) and the fuzz target's.
#include <gtest/gtest.h>

#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <tavrin_l2/index_file.hpp>
#include <tavrin_l2/simd.hpp>

#include "index/flat_state.hpp"
#include "index_fixtures.hpp"
#include "io/checksum.hpp"
#include "io/fingerprint.hpp"
#include "partition/state.hpp"

namespace tavrin_l2 {
namespace {

using testing::answers_of;
using testing::clustered_rows;
using testing::file_of;
using testing::queries_near;
using testing::saved;

// Both stage-one widths used here, 16 and 12, are below this, so the encodings really drop
// columns.
constexpr int32_t kDim = 24;

// Compares stored bytes, so float arrays must agree in sign of zero and NaN bits, which == on
// floats would not check.
template <typename T>
bool same(const detail::StoredArray<T>& a, const detail::StoredArray<T>& b) {
    // The sizes are settled first: memcmp then reads no further than the shorter array, and an
    // empty array's pointer, which may be null, is not passed to it.
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), size_t(a.size()) * sizeof(T)) == 0);
}

void expect_same_encoding(const detail::Encoding& a, const detail::Encoding& b) {
    EXPECT_TRUE(same(a.proj, b.proj));
    EXPECT_TRUE(same(a.scales, b.scales));
    EXPECT_TRUE(same(a.codes, b.codes));
    EXPECT_TRUE(same(a.norms, b.norms));
    EXPECT_TRUE(same(a.resid_norms, b.resid_norms));
    EXPECT_TRUE(same(a.loose_rows, b.loose_rows));
    // The single numbers are compared by value, unlike the arrays above.
    EXPECT_EQ(a.max_norm, b.max_norm);
    EXPECT_EQ(a.max_resid_norm, b.max_resid_norm);
    EXPECT_EQ(a.loose_resid_floor, b.loose_resid_floor);
    EXPECT_EQ(a.basis_defect, b.basis_defect);
}

// Leaves the deleted set out. The partitioned test covers deletions through the answers and
// through the bytes of a second save.
void expect_same_state(const PartitionedIndex::State& a, const PartitionedIndex::State& b) {
    expect_same_encoding(a.enc, b.enc);
    EXPECT_EQ(a.n, b.n);
    EXPECT_EQ(a.lists, b.lists);
    EXPECT_TRUE(same(a.rows, b.rows));
    EXPECT_TRUE(same(a.offsets, b.offsets));
    EXPECT_TRUE(same(a.centroids, b.centroids));
    EXPECT_TRUE(same(a.radius2, b.radius2));
    EXPECT_TRUE(same(a.radius, b.radius));
    EXPECT_EQ(a.basis.proj, b.basis.proj);
    EXPECT_EQ(a.basis.defect, b.basis.defect);
}

class IndexFileTest : public ::testing::Test {
protected:
    // The team size and the kernel level outlast a test, so without this the next one would start
    // with whatever the loops below set last.
    void TearDown() override {
        omp_set_num_threads(omp_get_num_procs());
        set_simd_level(simd_levels().back());
    }
};

// Every answer of the loaded index at each team size and kernel level is the saved
// index's answer.
template <typename Index>
void expect_answers_everywhere(const Index& loaded, const testing::Answers& want,
                               const std::vector<float>& queries, float radius) {
    // The wanted answers were computed once, before these loops, so a match also shows that they
    // do not depend on the level or team size they were made with.
    for (const std::string& level : simd_levels()) {
        set_simd_level(level);
        for (int threads : {1, 2, 3}) {
            omp_set_num_threads(threads);
            // The comparison sits inside EXPECT_TRUE, so a failure prints no answers; the streamed
            // level and team size tell which combination broke.
            EXPECT_TRUE(answers_of(loaded, queries, radius) == want)
                << level << ", " << threads << " threads";
        }
    }
}

TEST_F(IndexFileTest, FlatRoundTripCopiedAndMappedKeepsEveryArrayAndAnswer) {
    const int32_t n = 40000;  // past the bounds' shortest scans, so every path runs
    const auto rows = clustered_rows(n, kDim, 1);
    const auto queries = queries_near(rows, kDim, 12, 2);
    Config c;
    c.dim = kDim;
    c.stage1_dim = 16;
    c.k = 5;
    TavrinL2 built(c);
    built.build(rows.data(), n);
    // A lone row, two neighbours and the last row of the base; they are deleted before the save,
    // so the file has to carry them.
    const int32_t gone[] = {3, 17, 18, 39999};
    built.delete_rows(gone, 4);
    const auto want = answers_of(built, queries, 9000.0f);
    const auto bytes = saved(built);
    for (bool map : {false, true}) {
        // Starts from a default configuration, so the 16 and the 5 checked below must come out of
        // the file.
        TavrinL2 loaded(Config{});
        loaded.load(file_of(bytes, map, 1), rows.data(), n);
        EXPECT_EQ(loaded.config().stage1_dim, 16);
        EXPECT_EQ(loaded.config().k, 5);
        expect_same_encoding(loaded.state().enc, built.state().enc);
        EXPECT_EQ(loaded.state().deleted.sorted(), built.state().deleted.sorted());
        // A mapped load leaves the codes pointing into the file's bytes, while a copied load owns
        // them. Equal answers alone would not show which of the two happened.
        EXPECT_EQ(loaded.state().enc.codes.is_borrowed(), map);
        expect_answers_everywhere(loaded, want, queries, 9000.0f);
        // Saved again, the loaded index gives the same file.
        EXPECT_EQ(saved(loaded), bytes);
    }
}

TEST_F(IndexFileTest, PartitionedRoundTripCopiedAndMappedKeepsEveryArrayAndAnswer) {
    const int32_t n = 6000;
    const auto rows = clustered_rows(n, kDim, 3);
    const auto queries = queries_near(rows, kDim, 10, 4);
    Config c;
    c.dim = kDim;
    c.stage1_dim = 12;
    // The 4 is the number of training iterations, read back below from the loaded index.
    PartitionedIndex built(c, 20, {4, 16});
    built.build(rows.data(), n);
    const int32_t gone[] = {0, 5, 5999};
    built.delete_rows(gone, 3);
    const auto want = answers_of(built, queries, 9000.0f);
    const auto bytes = saved(built);
    for (bool map : {false, true}) {
        // Built for one list, so the 20 lists expected next can come only from the file.
        PartitionedIndex loaded(Config{}, 1);
        loaded.load(file_of(bytes, map, 1), rows.data(), n);
        EXPECT_EQ(loaded.n_lists(), 20);
        EXPECT_EQ(loaded.training().iterations, 4);
        expect_same_state(loaded.state(), built.state());
        expect_answers_everywhere(loaded, want, queries, 9000.0f);
        EXPECT_EQ(saved(loaded), bytes);
    }
}

TEST_F(IndexFileTest, FileWithItsBaseLoadsWithoutOneAndReadsItsOwn) {
    const int32_t n = 500;
    const auto rows = clustered_rows(n, kDim, 5);
    Config c;
    c.dim = kDim;
    TavrinL2 built(c);
    built.build(rows.data(), n);
    // The second argument puts the rows themselves into the file, which is what lets the load
    // below pass a null base and a count of 0.
    const auto bytes = saved(built, true);
    for (bool map : {false, true}) {
        TavrinL2 loaded(c);
        loaded.load(file_of(bytes, map), nullptr, 0);
        // Different addresses with equal bytes: the index reads the file's rows, not the caller's.
        // The rows are single bytes, so rows.size() is also the byte count, 500 * 24 = 12,000.
        EXPECT_NE(loaded.data(), rows.data());
        EXPECT_EQ(std::memcmp(loaded.data(), rows.data(), rows.size()), 0);
        const auto queries = queries_near(rows, kDim, 6, 6);
        EXPECT_TRUE(answers_of(loaded, queries, 5000.0f) == answers_of(built, queries, 5000.0f));
    }
}

TEST_F(IndexFileTest, SaveIsAtomicAndLoadsFromAPath) {
    const auto rows = clustered_rows(300, kDim, 7);
    Config c;
    c.dim = kDim;
    TavrinL2 built(c);
    built.build(rows.data(), 300);
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/index-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/rows.index";
    save_index(built, path);
    save_index(built, path);  // over the first
    TavrinL2 loaded(c);
    loaded.load(IndexFile::open(path, {true, 1}), rows.data(), 300);
    EXPECT_EQ(saved(loaded), saved(built));
    // Nothing but the file is left in the folder.
    const auto entries = std::filesystem::directory_iterator(folder);
    // A temporary file left behind by either save would raise the count to 2.
    EXPECT_EQ(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)), 1);
    std::filesystem::remove_all(folder);
}

TEST(Crc32c, KnownValuesAndTheTwoComputationsAgree) {
    const char* check = "123456789";
    // 0xE3069283 is the published check value of CRC-32C for these nine digits; the length 9
    // leaves out the terminating zero.
    EXPECT_EQ(detail::crc32c_by_tables(0, check, 9), 0xE3069283u);
    EXPECT_EQ(detail::crc32c(0, check, 9), 0xE3069283u);
    // Continued over pieces, the same as over the whole.
    EXPECT_EQ(detail::crc32c(detail::crc32c(0, check, 4), check + 4, 5), 0xE3069283u);
    std::vector<uint8_t> bytes(10007);
    // i * 131 alone repeats every 256 bytes. The shifted term breaks that: byte 0 is 0 and byte
    // 256 is 2, so reading the wrong block changes the sum.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 7));
    // Placed after the known values, so those are checked on a CPU without the instruction too;
    // calling the sse42 version there would stop the process.
    if (!__builtin_cpu_supports("sse4.2")) GTEST_SKIP() << "no SSE4.2 to compare with";
    // Sizes on both sides of an 8-byte word, from an even and an odd offset. The largest read ends
    // at 10,003, inside the 10,007 bytes.
    for (size_t size : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(10000)}) {
        for (size_t offset : {size_t(0), size_t(3)}) {
            EXPECT_EQ(detail::sse42::crc32c(7, bytes.data() + offset, size),
                      detail::crc32c_by_tables(7, bytes.data() + offset, size));
        }
    }
}

TEST(Fingerprint, SeesTheCountTheWidthAndSampledRowsButNotOthers) {
    const int32_t dim = 8;
    const int64_t n = 10 * detail::kFingerprintRows;
    auto rows = clustered_rows(n, dim, 9);
    const uint64_t f = base_fingerprint(rows.data(), n, dim);
    EXPECT_NE(base_fingerprint(rows.data(), n - 1, dim), f);
    // Half the rows at twice the width cover the same bytes, 5,120 * 16 = 10,240 * 8, so the shape
    // itself must enter the value.
    EXPECT_NE(base_fingerprint(rows.data(), n / 2, 2 * dim), f);
    // The last row is always sampled; row 1 of 10,240 is not (rows i * (n - 1) / 1023).
    rows[size_t(n - 1) * dim] ^= 1;
    EXPECT_NE(base_fingerprint(rows.data(), n, dim), f);
    // Undoes the first flip, so the next check sees a change in row 1 alone.
    rows[size_t(n - 1) * dim] ^= 1;
    rows[size_t(1) * dim] ^= 1;
    // With i = 1 the sample is already at row 10, so rows 1 to 9 are skipped. Equal fingerprints
    // therefore do not prove equal bases.
    EXPECT_EQ(base_fingerprint(rows.data(), n, dim), f);
}

}  // namespace
}  // namespace tavrin_l2
