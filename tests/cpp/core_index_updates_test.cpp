// Rows added, deleted and compacted: the index after each is the one a build with the
// same steps (and, partitioned, the same centroids and directions) makes over the
// same rows, array for array, and so answers as it does.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "index/flat_state.hpp"
#include "index_fixtures.hpp"
#include "kernels/kernels.hpp"
#include "partition/layout.hpp"
#include "partition/state.hpp"

namespace tavrin_l2 {
namespace {

using testing::answers_of;
using testing::clustered_rows;
using testing::queries_near;

constexpr int32_t kDim = 20;

// A comparison of bytes, not of float values: the grown and the built index must have gone through
// identical arithmetic.
template <typename T>
bool same(const detail::StoredArray<T>& a, const detail::StoredArray<T>& b) {
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), size_t(a.size()) * sizeof(T)) == 0);
}

// One verdict for the whole encoding, so a failing test does not say which array differs.
bool same_encoding(const detail::Encoding& a, const detail::Encoding& b) {
    return same(a.proj, b.proj) && same(a.scales, b.scales) && same(a.codes, b.codes) &&
           same(a.norms, b.norms) && same(a.resid_norms, b.resid_norms) &&
           same(a.loose_rows, b.loose_rows) && a.max_norm == b.max_norm &&
           a.max_resid_norm == b.max_resid_norm && a.loose_resid_floor == b.loose_resid_floor &&
           a.basis_defect == b.basis_defect;
}

// The number of lists and the basis are not compared, because build_alike takes both from the
// index under test.
bool same_state(const PartitionedIndex::State& a, const PartitionedIndex::State& b) {
    return same_encoding(a.enc, b.enc) && a.n == b.n && same(a.rows, b.rows) &&
           same(a.offsets, b.offsets) && same(a.centroids, b.centroids) &&
           same(a.radius2, b.radius2) && same(a.radius, b.radius);
}

// The stage-one width is the part of the configuration that varies between cases, and 0 is one of
// its values.
Config config_of(int32_t stage1) {
    Config c;
    c.dim = kDim;
    c.stage1_dim = stage1;
    c.k = 6;
    return c;
}

// The partitioned index a build with `index`'s centroids, directions and steps makes.
void build_alike(const PartitionedIndex& index, const uint8_t* rows, int32_t n,
                 PartitionedIndex::State& out) {
    const PartitionedIndex::State& s = index.state();
    // Nothing is trained or measured afresh: a build over more rows could choose other centroids
    // and steps, and the arrays could not match. The comparison thus tests where rows are placed
    // and how they are encoded; the centroids in the result are the index's own.
    detail::build_partition_with(kernels::active_table(), index.config(), s.lists,
                                 std::vector<uint8_t>(s.centroids.begin(), s.centroids.end()),
                                 s.basis, s.enc.scales.data(), rows, n, out);
}

// Needs first <= total, since the tests grow the index from one to the other by way of their
// midpoint.
struct Case {
    const char* name;
    int32_t first, total;  // rows built over, rows after the adds
    int32_t stage1;
};

// Adds in three steps (one empty), rows far out among them so the largest residual
// norm, and with it the loose floor, rises; the first build fixes its steps from fewer
// rows than the reference's would.
const Case kCases[] = {
    {"a_few_rows_to_many", 300, 9000, 16},
    {"rows_not_on_a_word", 1001, 3333, 9},
    {"no_projection", 200, 700, 0},
};

class Updates : public ::testing::TestWithParam<Case> {
protected:
    // Sets the processor count, not the team size found at the start.
    void TearDown() override { omp_set_num_threads(omp_get_num_procs()); }
};

TEST_P(Updates, FlatAddsEqualABuildWithTheSameSteps) {
    const Case c = GetParam();
    const auto rows = clustered_rows(c.total, kDim, 11);
    const auto queries = queries_near(rows, kDim, 9, 12);
    TavrinL2 grown(config_of(c.stage1));
    grown.build(rows.data(), c.first);
    // For 300 and 9000 this is 4650: the adds below go to 4650, to 4650 again with no new row,
    // then to 9000.
    const int32_t middle = (c.first + c.total) / 2;
    // An add is given the whole grown base and its new row count, not just the new rows.
    for (int32_t upto : {middle, middle, c.total}) grown.add(rows.data(), upto);
    TavrinL2 built(config_of(c.stage1));
    // The steps were fixed by the first c.first rows. A plain build would take its own from all
    // c.total rows and give other codes.
    built.build_with_steps(rows.data(), c.total, grown.scales());
    EXPECT_TRUE(same_encoding(grown.state().enc, built.state().enc));
    EXPECT_TRUE(answers_of(grown, queries, 6000.0f) == answers_of(built, queries, 6000.0f));
}

TEST_P(Updates, PartitionedAddsEqualABuildWithTheSameCentroids) {
    const Case c = GetParam();
    const auto rows = clustered_rows(c.total, kDim, 13);
    const auto queries = queries_near(rows, kDim, 9, 14);
    PartitionedIndex grown(config_of(c.stage1), 12);
    // Fixes the centroids from the first rows; the adds that follow place new rows among these 12
    // lists.
    grown.build(rows.data(), c.first);
    const int32_t middle = (c.first + c.total) / 2;
    for (int32_t upto : {middle, middle, c.total}) grown.add(rows.data(), upto);
    PartitionedIndex::State reference;
    build_alike(grown, rows.data(), c.total, reference);
    EXPECT_TRUE(same_state(grown.state(), reference));
}

TEST_P(Updates, DeletedRowsAreLeftOutAsAllowedLeavesThemOut) {
    const Case c = GetParam();
    const auto rows = clustered_rows(c.total, kDim, 15);
    const auto queries = queries_near(rows, kDim, 9, 16);
    std::vector<int32_t> gone;
    for (int32_t i = 0; i < c.total; i += 7) gone.push_back(i);
    // With 3333 rows the last one, 3332, is a multiple of 7 and so is in the list already; with
    // 9000 and 700 rows it is new.
    gone.push_back(c.total - 1);
    gone.push_back(gone.front());  // twice in one call: deleted once
    std::vector<uint8_t> live(size_t(c.total), 1), some(size_t(c.total), 0);
    for (int32_t i : gone) live[size_t(i)] = 0;
    for (int32_t i = 0; i < c.total; i += 2) some[size_t(i)] = 1;
    std::vector<uint8_t> both(size_t(c.total));
    // Row 0 is even but gone, so 0; row 2 is even and live, so 1; row 3 is odd, so 0.
    for (int32_t i = 0; i < c.total; ++i) both[size_t(i)] = live[size_t(i)] & some[size_t(i)];

    TavrinL2 flat(config_of(c.stage1));
    flat.build(rows.data(), c.total);
    // The reference answers must be taken before delete_rows, while the index still holds the full
    // set and the mask alone leaves rows out.
    const auto flat_live = answers_of(flat, queries, 6000.0f, live.data());
    const auto flat_both = answers_of(flat, queries, 6000.0f, both.data());
    // Counted from the mask, where repeats fall together. For 700 rows the list has 102 entries:
    // 100 multiples of 7, row 699, and row 0 again, which makes 101 distinct rows.
    const int64_t distinct = std::count(live.begin(), live.end(), uint8_t(0));
    EXPECT_EQ(flat.delete_rows(gone.data(), int64_t(gone.size())), distinct);
    EXPECT_EQ(flat.deleted_count(), distinct);
    // The first three entries are rows 0, 7 and 14. The return value counts rows newly deleted, so
    // it is 0 here.
    EXPECT_EQ(flat.delete_rows(gone.data(), 3), 0);  // deleted already
    EXPECT_TRUE(answers_of(flat, queries, 6000.0f) == flat_live);
    // A caller's mask and the deletions must combine: a row is returned only if both let it
    // through.
    EXPECT_TRUE(answers_of(flat, queries, 6000.0f, some.data()) == flat_both);

    PartitionedIndex parts(config_of(c.stage1), 12);
    parts.build(rows.data(), c.total);
    const auto parts_live = answers_of(parts, queries, 6000.0f, live.data());
    const auto parts_both = answers_of(parts, queries, 6000.0f, both.data());
    parts.delete_rows(gone.data(), int64_t(gone.size()));
    EXPECT_TRUE(answers_of(parts, queries, 6000.0f) == parts_live);
    EXPECT_TRUE(answers_of(parts, queries, 6000.0f, some.data()) == parts_both);
    // The row count is the first id past the end, the smallest one that must be refused.
    const int32_t outside = c.total;
    EXPECT_THROW(parts.delete_rows(&outside, 1), std::out_of_range);
}

TEST_P(Updates, CompactEqualsABuildOverTheLiveRows) {
    const Case c = GetParam();
    const auto rows = clustered_rows(c.total, kDim, 17);
    const auto queries = queries_near(rows, kDim, 9, 18);
    // Rows far out go, so the largest norms and the loose floor fall.
    std::vector<int32_t> gone;
    for (int32_t i = 0; i < c.total; ++i)
        if (i % 97 == 0 || i % 5 == 1) gone.push_back(i);
    std::vector<uint8_t> compacted;
    // Must stay the exact opposite of the condition above, or the compacted base would not hold
    // the rows the index still has.
    for (int32_t i = 0; i < c.total; ++i)
        if (i % 97 != 0 && i % 5 != 1)
            compacted.insert(compacted.end(), rows.begin() + int64_t(i) * kDim,
                             rows.begin() + int64_t(i + 1) * kDim);
    // For 700 rows, 8 are multiples of 97, 140 leave 1 on division by 5 and row 291 does both, so
    // 147 go and m is 553.
    const int32_t m = int32_t(compacted.size() / kDim);

    TavrinL2 flat(config_of(c.stage1));
    flat.build(rows.data(), c.total);
    flat.delete_rows(gone.data(), int64_t(gone.size()));
    // The refused call must leave the index usable, as the next statement compacts the same one.
    EXPECT_THROW(flat.compact(rows.data()), std::invalid_argument);  // not the live rows
    const std::vector<int32_t> kept = flat.compact(compacted.data());
    ASSERT_EQ(int32_t(kept.size()), m);
    EXPECT_EQ(flat.deleted_count(), 0);
    TavrinL2 built(config_of(c.stage1));
    // The steps are kept through compaction, so the reference has to use them and not ones
    // measured on the live rows.
    built.build_with_steps(compacted.data(), m, flat.scales());
    EXPECT_TRUE(same_encoding(flat.state().enc, built.state().enc));
    EXPECT_TRUE(answers_of(flat, queries, 6000.0f) == answers_of(built, queries, 6000.0f));

    PartitionedIndex parts(config_of(c.stage1), 12);
    parts.build(rows.data(), c.total);
    parts.delete_rows(gone.data(), int64_t(gone.size()));
    // Both kinds of index deleted the same rows, so they must report the same kept list, whatever
    // order the partition stores its rows in.
    EXPECT_EQ(parts.compact(compacted.data()), kept);
    PartitionedIndex::State reference;
    build_alike(parts, compacted.data(), m, reference);
    EXPECT_TRUE(same_state(parts.state(), reference));
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, Updates, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpdatesRefused, AddNeedsTheGrownBaseAndABuild) {
    const auto rows = clustered_rows(400, kDim, 19);
    TavrinL2 flat(config_of(8));
    // std::invalid_argument derives from std::logic_error, so this check would accept either.
    EXPECT_THROW(flat.add(rows.data(), 400), std::logic_error);
    flat.build(rows.data(), 300);
    // One row fewer than the index holds: a base may grow but not shrink.
    EXPECT_THROW(flat.add(rows.data(), 299), std::invalid_argument);
    auto other = rows;
    // Flips one bit in row 299, which the index already covers. A changed row from 300 on would
    // simply be new data.
    other[size_t(299) * kDim] ^= 1;  // the last row of the build is always sampled
    EXPECT_THROW(flat.add(other.data(), 400), std::invalid_argument);
    // The index it was called on stays as it was.
    EXPECT_EQ(flat.num_vectors(), 300);
    // The same call with the true base works, so the refusals left nothing half done.
    flat.add(rows.data(), 400);
    EXPECT_EQ(flat.num_vectors(), 400);
}

}  // namespace
}  // namespace tavrin_l2
