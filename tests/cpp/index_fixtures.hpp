// Clustered rows and queries, and the answers of every search kind of both index
// kinds, for tests that compare two indexes (one saved and loaded, or updated, and
// one built) bit for bit.
#pragma once

#include <omp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tavrin_l2/index_file.hpp>
#include <tavrin_l2/partitioned.hpp>
#include <tavrin_l2/tavrin_l2.hpp>

namespace tavrin_l2::testing {

// Rows near a few centres, so that ties, near ties and full lists are common; a few
// rows far out, so that some codes clamp.
inline std::vector<uint8_t> clustered_rows(int64_t n, int32_t dim, uint32_t seed) {
    // The raw engine output is reduced with % instead of going through a distribution, because the
    // standard fixes what mt19937 yields but not how distributions use it; a seed gives the same
    // rows under any standard library.
    std::mt19937 gen(seed);
    std::vector<uint8_t> centres(size_t(16) * size_t(dim));
    for (auto& c : centres) c = uint8_t(gen() % 256);
    std::vector<uint8_t> rows(size_t(n) * size_t(dim));
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t* c = centres.data() + (gen() % 16) * dim;
        // Rows 0, 97, 194 and so on may land up to 255 away from their centre in each dimension;
        // the others stay within 24.
        const int spread = i % 97 == 0 ? 255 : 24;
        for (int32_t t = 0; t < dim; ++t) {
            const int v = int(c[t]) + int(gen() % (2 * spread + 1)) - spread;
            // The clamp has to come before the narrowing: a centre value of 250 moved by +24 is
            // 274, which is stored as 255 but would wrap to 18 as a plain uint8_t.
            rows[size_t(i) * dim + t] = uint8_t(std::clamp(v, 0, 255));
        }
    }
    return rows;
}

// Queries: some rows of the base themselves (byte-valued, distance 0), some rows moved
// by a fraction (float queries).
inline std::vector<float> queries_near(const std::vector<uint8_t>& rows, int32_t dim, int64_t nq,
                                       uint32_t seed) {
    std::mt19937 gen(seed);
    // There must be at least one whole row, since n is the modulus of the row draw below.
    const int64_t n = int64_t(rows.size()) / dim;
    std::vector<float> q(size_t(nq) * size_t(dim));
    for (int64_t i = 0; i < nq; ++i) {
        const int64_t r = int64_t(gen() % uint32_t(n));
        // Even-numbered queries copy their row and draw nothing more. Odd ones move each dimension
        // by a multiple of 0.37 between -3.7 and 3.7, so they can leave the byte range.
        for (int32_t t = 0; t < dim; ++t)
            q[size_t(i * dim + t)] = float(rows[size_t(r * dim + t)]) +
                                     (i % 2 ? float(int(gen() % 21) - 10) * 0.37f : 0.0f);
    }
    return q;
}

// Every answer of every search kind, flattened: equal answers give equal vectors.
struct Answers {
    // The vectors carry no markers between search kinds, so two Answers are comparable only when
    // made by the same overload with the same queries, radius and filter.
    std::vector<int32_t> ids;
    std::vector<float> dists;
    std::vector<int64_t> counts;
    // Distances are compared by bit pattern, so 0.0 and -0.0 differ while identical NaNs match.
    // The sizes are compared first because memcmp reads the same length from both sides.
    bool operator==(const Answers& o) const {
        return ids == o.ids && counts == o.counts && dists.size() == o.dists.size() &&
               std::memcmp(dists.data(), o.dists.data(), dists.size() * sizeof(float)) == 0;
    }
};

// Runs each query alone through four kinds of search, then all queries together through the batch
// calls. The k of 7 sizes the batch answers only; the one-query calls are not given it.
inline Answers answers_of(const TavrinL2& index, const std::vector<float>& queries, float radius,
                          const uint8_t* allowed = nullptr) {
    const int32_t dim = index.dim(), k = 7;
    const int64_t nq = int64_t(queries.size()) / dim;
    Answers a;
    for (int64_t q = 0; q < nq; ++q) {
        const float* query = queries.data() + q * dim;
        const auto bounded = index.search(query, {}, allowed);
        const auto exact = index.search_exact(query, allowed);
        a.ids.insert(a.ids.end(), bounded.indices.begin(), bounded.indices.end());
        a.ids.insert(a.ids.end(), exact.indices.begin(), exact.indices.end());
        // k1 is kept beside the ids so that two indexes returning the same rows after a different
        // k1 still compare unequal.
        a.counts.push_back(bounded.k1);
        std::vector<int32_t> ids;
        std::vector<float> dists;
        index.search_range(query, radius, allowed, ids, dists);
        a.ids.insert(a.ids.end(), ids.begin(), ids.end());
        a.dists.insert(a.dists.end(), dists.begin(), dists.end());
        std::vector<float> bounds(64);
        std::vector<int32_t> bound_ids(64);
        const int32_t got =
            index.smallest_bounds(query, 64, bounds.data(), bound_ids.data(), allowed);
        // Only the first got entries are answers; the rest of the 64 slots are left out of the
        // comparison.
        a.ids.insert(a.ids.end(), bound_ids.begin(), bound_ids.begin() + got);
        a.dists.insert(a.dists.end(), bounds.begin(), bounds.begin() + got);
    }
    // Both batch methods share one signature, so one loop can call them through a member pointer.
    // Default arguments do not apply through such a pointer, which is why the last {} is written
    // out.
    for (auto batch : {&TavrinL2::search_batch, &TavrinL2::search_exact_batch}) {
        std::vector<int32_t> ids(size_t(nq * k));
        std::vector<float> dists(size_t(nq * k));
        (index.*batch)(queries.data(), nq, k, ids.data(), dists.data(), allowed, {});
        // The full nq * k slots are kept, so whatever a batch call leaves in the slots of a query
        // with fewer than k hits is compared too.
        a.ids.insert(a.ids.end(), ids.begin(), ids.end());
        a.dists.insert(a.dists.end(), dists.begin(), dists.end());
    }
    const std::vector<float> radii(size_t(nq), radius);
    const RangeResults r = index.search_range_batch(queries.data(), nq, radii.data(), allowed, -1);
    a.ids.insert(a.ids.end(), r.ids.begin(), r.ids.end());
    a.dists.insert(a.dists.end(), r.dists.begin(), r.dists.end());
    // The limits record where each query's hits end, so the same flat id list split differently
    // between queries counts as a different answer.
    a.counts.insert(a.counts.end(), r.lims.begin(), r.lims.end());
    return a;
}

inline Answers answers_of(const PartitionedIndex& index, const std::vector<float>& queries,
                          float radius, const uint8_t* allowed = nullptr) {
    const int32_t dim = index.dim(), k = 7;
    const int64_t nq = int64_t(queries.size()) / dim;
    Answers a;
    // Every one-query result other than a range search passes through here, so the certified flag
    // and the number of lists probed must match as well as the ids and distances.
    const auto keep = [&](const PartitionedResult& r) {
        a.ids.insert(a.ids.end(), r.indices.begin(), r.indices.end());
        a.dists.insert(a.dists.end(), r.distances.begin(), r.distances.end());
        a.counts.push_back(r.certified);
        a.counts.push_back(r.lists_probed);
    };
    for (int64_t q = 0; q < nq; ++q) {
        const float* query = queries.data() + q * dim;
        for (int32_t nprobe : {1, 3}) keep(index.search(query, k, nprobe, allowed));
        keep(index.search_certified(query, k, -1, -1, allowed));
        std::vector<int32_t> ids;
        std::vector<float> dists;
        index.search_range(query, radius, allowed, ids, dists);
        a.ids.insert(a.ids.end(), ids.begin(), ids.end());
        a.dists.insert(a.dists.end(), dists.begin(), dists.end());
    }
    std::vector<int32_t> ids(size_t(nq * k));
    std::vector<float> dists(size_t(nq * k));
    // Bytes rather than vector<bool>, which packs its elements and has no data() pointer to hand
    // to the batch call.
    std::vector<uint8_t> certified(static_cast<size_t>(nq));
    index.search_batch(queries.data(), nq, k, 2, ids.data(), dists.data(), certified.data(),
                       allowed);
    a.ids.insert(a.ids.end(), ids.begin(), ids.end());
    a.dists.insert(a.dists.end(), dists.begin(), dists.end());
    a.counts.insert(a.counts.end(), certified.begin(), certified.end());
    const std::vector<float> radii(size_t(nq), radius);
    const RangeResults r = index.search_range_batch(queries.data(), nq, radii.data(), allowed, -1);
    a.ids.insert(a.ids.end(), r.ids.begin(), r.ids.end());
    a.counts.insert(a.counts.end(), r.lims.begin(), r.lims.end());
    return a;
}

// An index file written to memory.
template <typename Index>
std::vector<uint8_t> saved(const Index& index, bool include_base = false) {
    std::vector<uint8_t> bytes;
    SaveOptions options;
    options.include_base = include_base;
    // The writer hands over its output in pieces, and each is appended in the order it arrives, so
    // two saves can be compared as plain byte vectors.
    write_index(index, options, [&](const void* p, size_t size) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + size);
    });
    return bytes;
}

// Nothing is copied here: in_memory receives the address and size of the caller's vector. map and
// verify are passed on unchanged, with verify at -1 unless the caller chooses.
inline IndexFile file_of(const std::vector<uint8_t>& bytes, bool map, int verify = -1) {
    LoadOptions options;
    options.map = map;
    options.verify = verify;
    return IndexFile::in_memory(bytes.data(), bytes.size(), nullptr, "test.index", options);
}

}  // namespace tavrin_l2::testing
