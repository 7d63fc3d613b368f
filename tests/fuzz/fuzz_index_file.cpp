// Fuzz target for the index file reader: any bytes as a file of either index kind.
//
// Opening and loading must either succeed or throw std::invalid_argument (a file's
// problem, named); nothing may read outside the bytes, allocate beyond what they vouch
// for, or crash. The bytes are loaded copied with every checksum verified, and mapped
// without the checksums, which leaves whatever passes the structural checks to the
// searches: a loaded index must then answer every search kind, take deletes and adds,
// and save again to a file that loads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tavrin_l2/index_file.hpp"
#include "tavrin_l2/partitioned.hpp"
#include "tavrin_l2/tavrin_l2.hpp"

namespace {

using tavrin_l2::IndexFile;
using tavrin_l2::IndexKind;
using tavrin_l2::LoadOptions;
using tavrin_l2::PartitionedIndex;
using tavrin_l2::TavrinL2;
using tavrin_l2::fuzz::fail;

// Searches need a query of dim floats; a file may claim a dim far beyond its rows.
constexpr int32_t kMostSearchedDim = 4096;

template <typename Index>
std::vector<uint8_t> saved(const Index& index) {
    std::vector<uint8_t> bytes;
    tavrin_l2::SaveOptions options;
    options.include_base = true;
    tavrin_l2::write_index(index, options, [&](const void* p, size_t size) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + size);
    });
    return bytes;
}

IndexFile opened(const std::vector<uint8_t>& bytes, bool map, int verify) {
    LoadOptions options;
    options.map = map;
    options.verify = verify;
    return IndexFile::in_memory(bytes.data(), bytes.size(), nullptr, "fuzz.index", options);
}

// A query near the first row (or zeros), as floats.
std::vector<float> query_of(const uint8_t* rows, int32_t n, int32_t dim) {
    std::vector<float> q(size_t(dim), 0.0f);
    for (int32_t t = 0; t < dim && n > 0; ++t) q[size_t(t)] = float(rows[t]) + 0.25f;
    return q;
}

// Saved again and loaded back with every check, the index gives the same file.
template <typename Index, typename Make>
void check_saved_again(const Index& index, Make make) {
    const std::vector<uint8_t> again = saved(index);
    auto reloaded = make();
    reloaded->load(opened(again, false, 1), nullptr, 0);
    if (saved(*reloaded) != again) fail("a saved index loads back to another file");
}

void exercise(TavrinL2& index) {
    const int32_t n = index.num_vectors(), dim = index.dim();
    const std::vector<float> q = query_of(index.data(), n, dim);
    index.search(q.data());
    index.search_exact(q.data(), nullptr);
    std::vector<int32_t> ids(8 * 3);
    std::vector<float> dists(8 * 3);
    std::vector<float> queries;
    for (int c = 0; c < 8; ++c) queries.insert(queries.end(), q.begin(), q.end());
    index.search_batch(queries.data(), 8, 3, ids.data(), dists.data());
    std::vector<int32_t> range_ids;
    std::vector<float> range_dists;
    index.search_range(q.data(), 1e4f, nullptr, range_ids, range_dists);
    check_saved_again(index, [&] { return std::make_unique<TavrinL2>(index.config()); });
    // Updates on whatever the file held: a row deleted, the first row added again.
    if (n > 0) {
        const int32_t row = n / 2;
        index.delete_rows(&row, 1);
        std::vector<uint8_t> grown(index.data(), index.data() + int64_t(n) * dim);
        grown.insert(grown.end(), index.data(), index.data() + dim);
        index.add(grown.data(), n + 1);
        index.search_exact(q.data(), nullptr);
        check_saved_again(index, [&] { return std::make_unique<TavrinL2>(index.config()); });
    }
}

void exercise(PartitionedIndex& index) {
    const int32_t n = index.num_vectors(), dim = index.dim();
    const std::vector<float> q = query_of(index.data(), n, dim);
    index.search(q.data(), 3, 1);
    index.search_certified(q.data(), 3, -1, -1);
    std::vector<int32_t> range_ids;
    std::vector<float> range_dists;
    index.search_range(q.data(), 1e4f, nullptr, range_ids, range_dists);
    const auto make = [&] {
        return std::make_unique<PartitionedIndex>(index.config(), index.n_lists(),
                                                  index.training());
    };
    check_saved_again(index, make);
    const int32_t row = n / 2;
    index.delete_rows(&row, 1);
    std::vector<uint8_t> grown(index.data(), index.data() + int64_t(n) * dim);
    grown.insert(grown.end(), index.data(), index.data() + dim);
    index.add(grown.data(), n + 1);
    index.search(q.data(), 3, index.n_lists());
    check_saved_again(index, make);
}

// Loads the bytes one way; returns whether the load succeeded.
bool load(const std::vector<uint8_t>& bytes, bool map, int verify) {
    try {
        const IndexFile file = opened(bytes, map, verify);
        if (file.config().dim > kMostSearchedDim) {
            // Loaded, but never searched: a query would need that many floats.
            if (file.kind() == IndexKind::flat) {
                TavrinL2 index(file.config());
                index.load(file, nullptr, 0);
            }
            return true;
        }
        if (file.kind() == IndexKind::flat) {
            TavrinL2 index(file.config());
            index.load(file, nullptr, 0);
            exercise(index);
        } else {
            PartitionedIndex index(file.config(), file.lists(), file.training());
            index.load(file, nullptr, 0);
            exercise(index);
        }
        return true;
    } catch (const std::invalid_argument& e) {
        // Every problem names the file.
        if (std::strncmp(e.what(), "fuzz.index: ", 12) != 0) fail("a refusal that names no file");
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Copied into a buffer of its own, so that a read past the end is one past that
    // buffer, which AddressSanitizer sees.
    const std::vector<uint8_t> bytes(data, data + size);
    const bool verified = load(bytes, false, 1);
    const bool mapped = load(bytes, true, 0);
    // Whatever passes every checksum passes the structural checks too.
    if (verified && !mapped) fail("a verified file failed a mapped load");
    return 0;
}
