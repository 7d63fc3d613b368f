/*
 * Checks the selection helpers against a plain std::sort, which serves as the oracle. Keys hold a
 * value in the high 32 bits and a row index in the rest, so keys built from different indices
 * differ and each sort has one right answer. The generators have fixed seeds, so a failure
 * repeats. The first test also changes the OpenMP team size, which would outlast it, and resets it
 * at the end.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "common/pair_order.hpp"
#include "common/select.hpp"

using tavrin_l2::detail::pair_key;

namespace {

// Sorts its own copy, so the caller's keys keep their order. The clamp makes a k1 past the end
// return all keys, where a bare resize would pad with zeros.
std::vector<uint64_t> sorted_prefix(std::vector<uint64_t> keys, int64_t k1) {
    std::sort(keys.begin(), keys.end());
    keys.resize(size_t(std::min<int64_t>(k1, int64_t(keys.size()))));
    return keys;
}

}  // namespace

TEST(Selection, SmallestKeysAreThoseOfAFullSort) {
    std::mt19937 gen(8);
    // Few distinct values: the cut falls inside long runs of equal values, where the
    // smaller indices must win.
    for (int distinct : {1, 3, 1000, 1 << 30}) {
        std::vector<uint64_t> keys(distinct == 1000 ? 20000 : 300000);
        // With three distinct values the keys hold -7, -6.5 and -6, so negative values have to be
        // ordered too.
        for (size_t i = 0; i < keys.size(); ++i)
            keys[i] = pair_key(float(gen() % uint32_t(distinct)) * 0.5f - 7.0f, int32_t(i));
        for (int threads : {1, 2, 3}) {
            omp_set_num_threads(threads);
            // The cuts run from nothing to past the end: with 20000 keys, the last three ask for
            // more than there are.
            for (int64_t k1 : {int64_t(0), int64_t(1), int64_t(100), int64_t(15000),
                               int64_t(299999), int64_t(300000), int64_t(400000)}) {
                uint32_t lo = UINT32_MAX, hi = 0;
                for (uint64_t key : keys) {
                    lo = std::min(lo, uint32_t(key >> 32));
                    hi = std::max(hi, uint32_t(key >> 32));
                }
                auto got =
                    tavrin_l2::detail::smallest_keys(keys.data(), int64_t(keys.size()), k1, lo, hi);
                // The keys are compared as a set; the order they come back in is not checked.
                std::sort(got.begin(), got.end());
                ASSERT_EQ(got, sorted_prefix(keys, k1))
                    << distinct << " values, k1 " << k1 << ", " << threads << " threads";
            }
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

// A few keys out of many take the heap, a large share the selection and sort: both
// must put exactly the m smallest at the front, in order.
TEST(Selection, BitsAtRankIsWhatASortPutsThere) {
    std::mt19937 gen(9);
    const std::vector<std::vector<uint32_t>> tables = {
        {7},
        {0, 0xffffffffu, 0x80000000u, 0x7fffffffu},
        std::vector<uint32_t>(300, 12345u),  // all equal
    };
    std::vector<std::vector<uint32_t>> cases = tables;
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<uint32_t> bits(1 + gen() % 5000);
        // Narrow ranges share their top bits, as float keys of one query do.
        const uint32_t base = gen(), span = trial % 2 ? 1u << (gen() % 31) : 16u;
        for (auto& b : bits) b = base + gen() % span;
        cases.push_back(bits);
    }
    for (const auto& bits : cases) {
        std::vector<uint32_t> sorted = bits;
        std::sort(sorted.begin(), sorted.end());
        for (const int64_t rank :
             {int64_t(0), int64_t(bits.size() / 3), int64_t(bits.size() - 1)}) {
            // A fresh copy for each rank, so nothing a call does to its buffer reaches the next
            // one.
            std::vector<uint32_t> work = bits;
            EXPECT_EQ(tavrin_l2::detail::bits_at_rank(work, rank), sorted[size_t(rank)]);
        }
    }
}

TEST(Selection, SortSmallestSortsExactlyTheFront) {
    std::mt19937 gen(10);
    std::vector<uint64_t> keys(4096);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = pair_key(float(gen() % 97), int32_t(i));
    const std::vector<uint64_t> sorted = sorted_prefix(keys, int64_t(keys.size()));
    for (int64_t m : {int64_t(0), int64_t(1), int64_t(511), int64_t(512), int64_t(513),
                      int64_t(4095), int64_t(4096), int64_t(5000)}) {
        std::vector<uint64_t> got = keys;
        tavrin_l2::detail::sort_smallest(got.data(), got.data() + got.size(), m);
        // For m = 5000 the front is all 4096 keys. What lies past the front is not compared.
        const size_t front = size_t(std::min<int64_t>(m, int64_t(keys.size())));
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + front, sorted.begin())) << "m " << m;
    }
}

TEST(Selection, TopKeysKeepsTheSmallest) {
    std::mt19937 gen(9);
    std::vector<uint64_t> keys(5000);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = pair_key(float(gen() % 50), int32_t(i));
    std::vector<float> values(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) values[i] = tavrin_l2::detail::key_value(keys[i]);
    values[17] = values[4000] = std::numeric_limits<float>::quiet_NaN();
    values[18] = std::numeric_limits<float>::infinity();
    // Keys are rebuilt from the changed values, so both ways of filling see the same input.
    for (size_t i : {size_t(17), size_t(18), size_t(4000)})
        keys[i] = pair_key(values[i], int32_t(i));
    for (int64_t m : {0, 1, 10, 4999, 5000, 6000}) {
        tavrin_l2::detail::TopKeys one_by_one(m), in_blocks(m);
        for (uint64_t k : keys) one_by_one.offer(k);
        // The last block is short: 19 blocks of 256 cover 4864 values and leave 136. The start
        // goes along so that rows are numbered across blocks, not from 0 in each.
        for (size_t first = 0; first < values.size(); first += 256)
            in_blocks.offer_block(values.data() + first,
                                  std::min<int64_t>(256, int64_t(values.size() - first)),
                                  int64_t(first));
        for (auto* top : {&one_by_one, &in_blocks}) {
            auto got = top->keys();
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, sorted_prefix(keys, m)) << m;
        }
    }
}
