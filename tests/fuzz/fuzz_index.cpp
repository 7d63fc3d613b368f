// Fuzz target for the index: any Config, any database bytes, any query.
//
// The input picks every Config field (boundary values are one byte away), a row
// count, a query encoding and which of the costlier checks run, then the bytes of the
// database and, last, of the query. A build must end as the failure rules say (which
// exception, or success); a failed build must leave an index that searches as unbuilt.
// A successful one must give the brute-force answer from search_exact and a
// well-formed and ordered answer from search (the exact one when every row is a
// candidate); and, as the mode byte picks, batch rows equal to the single searches,
// bit-identical arrays and answers on another team size, the answers of the plain
// paths, and the answer of the re-rank without its early stop.
//
// Runs stay short (a thousand a second is the aim): at most 128 rows, each check on a
// share of the inputs, and an input that differs from the last one in its query alone
// searches the index built for that one.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "fuzz_support.hpp"
#include "tavrin_l2/tavrin_l2.hpp"

namespace {

using tavrin_l2::Config;
using tavrin_l2::SearchResult;
using tavrin_l2::TavrinL2;
using tavrin_l2::fuzz::Bytes;
using tavrin_l2::fuzz::fail;

constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMaxRows = 128;
constexpr int64_t kMaxDbBytes = 1 << 15;

enum class Expect { kBuilt, kInvalidArgument, kBadAlloc, kLengthError };

// The order in which build can fail: the stage1_dim range, the basis allocation,
// the four array allocations, then the encoding's float rows of the sample.
Expect expected_build(const Config& c, int32_t n) {
    if (c.stage1_dim > tavrin_l2::kMaxStage1Dim || c.stage1_dim < 0) {
        return Expect::kInvalidArgument;
    }
    const int64_t basis = int64_t(c.stage1_dim) * c.dim;
    if (basis < 0 || uint64_t(basis) * sizeof(float) > tavrin_l2::fuzz::physical_memory_bytes()) {
        return Expect::kBadAlloc;
    }
    if (n < 0) return Expect::kBadAlloc;
    if (c.dim < 0 && n > 0) return Expect::kLengthError;
    return Expect::kBuilt;
}

Expect run_build(TavrinL2& index, const uint8_t* db, int32_t n) {
    try {
        index.build(db, n);
        return Expect::kBuilt;
    } catch (const std::invalid_argument&) {
        return Expect::kInvalidArgument;
    } catch (const std::length_error&) {
        return Expect::kLengthError;
    } catch (const std::bad_alloc&) {
        return Expect::kBadAlloc;
    }
}

float distance(const uint8_t* row, const float* q, int32_t dim) {
    float acc = 0.0f;
    for (int32_t j = 0; j < dim; ++j) {
        const float d = float(row[j]) - q[j];
        const float sq = d * d;
        acc = acc + sq;
    }
    return acc;
}

// Pair order: value, then index; -0.0 equals +0.0. NaN has no place in it, so pairs
// with a NaN value are only checked for being NaN where the model has one.
bool before(float a, int32_t i, float b, int32_t j) {
    if (a < b) return true;
    if (b < a) return false;
    return i < j;
}

struct Pair {
    float value;
    int32_t index;
};

std::vector<Pair> brute_force(const uint8_t* db, int32_t n, int32_t dim, const float* q) {
    std::vector<Pair> all(size_t(n > 0 ? n : 0));
    for (int32_t i = 0; i < n; ++i) all[size_t(i)] = {distance(db + int64_t(i) * dim, q, dim), i};
    std::stable_sort(all.begin(), all.end(), [](const Pair& a, const Pair& b) {
        const bool an = std::isnan(a.value), bn = std::isnan(b.value);
        if (an || bn) return !an && bn;
        return before(a.value, a.index, b.value, b.index);
    });
    return all;
}

int32_t model_k1(int32_t n, double fraction, int32_t k1_min) {
    const double t = double(n) * fraction;
    int32_t scaled;
    if (std::isnan(t))
        scaled = 0;
    else if (t >= double(kIntMax))
        scaled = kIntMax;
    else if (t <= double(kIntMin))
        scaled = kIntMin;
    else
        scaled = int32_t(t);
    int32_t k1 = std::max(k1_min, scaled);
    if (k1 > n) k1 = n;
    return std::max(k1, 0);
}

void check_unbuilt(const TavrinL2& index, const float* query) {
    for (const SearchResult& r : {index.search(query), index.search_exact(query)}) {
        if (!r.indices.empty() || r.k1 != 0 || r.k3 != 0 || r.latency_ms != 0.0 ||
            r.bound_pairs != 0 || r.bound_violations != 0) {
            fail("unbuilt index returned a non-empty result");
        }
    }
}

void check_distinct_in_range(const std::vector<int32_t>& ids, int32_t n) {
    std::vector<bool> seen(size_t(n > 0 ? n : 0), false);
    for (int32_t id : ids) {
        if (id < 0 || id >= n) fail("index out of range", id, n);
        if (seen[size_t(id)]) fail("index returned twice", id);
        seen[size_t(id)] = true;
    }
}

// Agrees with the brute-force ranking: position by position the same row, except
// that where the model holds a NaN distance the row returned must have one too.
void check_exact_prefix(const std::vector<int32_t>& ids, const std::vector<Pair>& model,
                        const uint8_t* db, int32_t dim, const float* q) {
    for (size_t p = 0; p < ids.size(); ++p) {
        if (std::isnan(model[p].value)) {
            if (!std::isnan(distance(db + int64_t(ids[p]) * dim, q, dim))) {
                fail("finite distance ranked among NaNs", int64_t(p), ids[p]);
            }
        } else if (ids[p] != model[p].index) {
            fail("differs from the brute-force ranking", int64_t(p), ids[p]);
        }
    }
}

void check_ordered_by_distance(const std::vector<int32_t>& ids, const uint8_t* db, int32_t dim,
                               const float* q) {
    for (size_t p = 1; p < ids.size(); ++p) {
        const float a = distance(db + int64_t(ids[p - 1]) * dim, q, dim);
        const float b = distance(db + int64_t(ids[p]) * dim, q, dim);
        if (std::isnan(a) || std::isnan(b)) continue;
        if (!before(a, ids[p - 1], b, ids[p])) fail("re-ranked answer out of order", int64_t(p));
    }
}

// Batches of fewer than eight queries run them one by one; eight copies of the query
// take the shared pass, and every row must be the single search.
constexpr int64_t kBatchCopies = 8;

void check_batch_row(const TavrinL2& index, const float* query, int32_t k, bool exact,
                     const std::vector<int32_t>& single) {
    const int32_t dim = index.dim();
    std::vector<float> queries(size_t(kBatchCopies) * size_t(std::max(dim, 0)));
    for (int64_t c = 0; c < kBatchCopies; ++c) std::copy_n(query, dim, queries.data() + c * dim);
    std::vector<int32_t> ids(size_t(kBatchCopies * k), 7);
    std::vector<float> dists(size_t(kBatchCopies * k), 7.0f);
    if (exact)
        index.search_exact_batch(queries.data(), kBatchCopies, k, ids.data(), dists.data());
    else
        index.search_batch(queries.data(), kBatchCopies, k, ids.data(), dists.data());
    for (int64_t c = 0; c < kBatchCopies; ++c) {
        for (int32_t p = 0; p < k; ++p) {
            const int32_t want = size_t(p) < single.size() ? single[size_t(p)] : -1;
            if (ids[size_t(c * k + p)] != want)
                fail("batch row differs from the single search", p, exact);
        }
    }
}

template <typename T>
bool same_bits(const T* a, const T* b, int64_t count) {
    if (count <= 0) return true;
    return std::memcmp(a, b, size_t(count) * sizeof(T)) == 0;
}

// The last index built, with the bytes its settings and rows came from.
struct Built {
    std::vector<uint8_t> key;
    std::vector<uint8_t> db;
    std::unique_ptr<TavrinL2> index;
    Expect got = Expect::kBuilt;
};

// A build on another team size gives the same arrays and the same answers, bit for bit.
void check_another_team(const TavrinL2& index, const uint8_t* db, int32_t n, const float* query,
                        int team, const std::vector<int32_t>& bounded,
                        const std::vector<int32_t>& exact) {
    omp_set_num_threads(team);
    TavrinL2 again(index.config());
    again.build(db, n);
    const int64_t r = index.config().stage1_dim, dim = index.dim();
    if (!same_bits(index.proj(), again.proj(), r * dim) ||
        !same_bits(index.codes(), again.codes(), r * n) ||
        !same_bits(index.scales(), again.scales(), r) ||
        !same_bits(index.norms(), again.norms(), n) ||
        !same_bits(index.resid_norms(), again.resid_norms(), n)) {
        fail("build arrays depend on the team size");
    }
    if (again.search(query).indices != bounded || again.search_exact(query).indices != exact) {
        fail("answers depend on the team size");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    static const int32_t kDims[] = {kIntMin, -1, -7, kIntMax, 64, 128};
    static const int32_t kStage1[] = {kIntMin, -1, 0, 1, 64, 65, kIntMax};
    static const int32_t kCounts[] = {kIntMin, -1, 0, 1, kIntMax};
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    static const double kFractions[] = {kNan,   kInf, -kInf, -1.0, -0.0, 0.0,
                                        1e-300, 0.05, 0.5,   1.0,  1.5,  1e300};

    Config cfg;
    cfg.dim = in.pick(kDims, 140);
    cfg.stage1_dim = in.pick(kStage1, 70);
    cfg.seed = in.take<int32_t>();
    cfg.k = in.pick(kCounts, 40);
    const uint8_t fraction_choice = in.take<uint8_t>();
    cfg.k1_fraction = fraction_choice < 12 ? kFractions[fraction_choice] : in.take<double>();
    cfg.k1_min = in.pick(kCounts, 40);
    const uint8_t flags = in.take<uint8_t>();
    cfg.postfilter = (flags & 1) != 0;
    cfg.n_threads = in.take<int32_t>();
    int32_t n = in.pick(kCounts, 256);
    // The mode byte picks the query's encoding and which of the costlier checks run:
    // each runs on a share of the inputs, so that more inputs run in a second.
    const uint8_t mode = in.take<uint8_t>();
    const uint8_t query_mode = mode % 3;
    const int checks = mode / 3;
    const bool build_again = checks % 4 == 0;        // a second build, on another team size
    const bool exact_batch = (checks / 4) % 2 == 1;  // else the bounded batch
    const bool plain_paths = (checks / 8) % 2 == 0;  // filters off, and no early stop

    // A huge dim may only meet a basis that cannot be allocated or no basis at all,
    // and no rows: anything else would need gigabytes.
    const bool huge_dim = cfg.dim > 4096;
    if (huge_dim && cfg.stage1_dim > 0 && cfg.stage1_dim < 8) cfg.stage1_dim = 64;
    if (huge_dim && n > 0) n = 0;
    if (n > kMaxRows) n = kMaxRows;
    const int64_t row_bytes = cfg.dim > 0 && !huge_dim ? cfg.dim : 0;
    if (n > 0 && row_bytes > 0) n = int32_t(std::min<int64_t>(n, kMaxDbBytes / row_bytes));

    // The query from the input's last bytes; the database cycles through the bytes
    // between the settings and the query.
    const int32_t qdim = huge_dim ? 0 : std::max(cfg.dim, 0);
    Bytes query_bytes = in.tail(size_t(qdim) * (query_mode == 2 ? 4 : 1));
    std::vector<float> query(size_t(std::max(qdim, 1)), 0.0f);
    for (int32_t j = 0; j < qdim; ++j) {
        switch (query_mode) {
            case 0: query[size_t(j)] = float(query_bytes.take<uint8_t>()); break;  // byte-valued
            case 1: query[size_t(j)] = float(query_bytes.take<int8_t>()) * 4.25f; break;
            default: query[size_t(j)] = query_bytes.take<float>(); break;  // any bits: NaN, inf
        }
    }
    const int team = 1 + (flags >> 1) % 3;
    omp_set_num_threads(team);

    // Everything before the query decides the build: an input that differs from the last
    // one in its query alone (libFuzzer mutates an input several times in a row) searches
    // the index built for that one, whose build was checked then.
    static Built last;
    const bool reused = last.index && last.key.size() == size_t(in.data() + in.size() - data) &&
                        std::equal(last.key.begin(), last.key.end(), data);
    if (!reused) {
        last = Built{};
        last.key.assign(data, in.data() + in.size());
        const int64_t db_bytes = n > 0 ? int64_t(n) * row_bytes : 0;
        last.db.assign(size_t(std::max<int64_t>(db_bytes, 1)), 0);
        if (in.size() > 0) {
            for (int64_t b = 0; b < db_bytes; ++b)
                last.db[size_t(b)] = in.data()[size_t(b) % in.size()];
        }
        last.index = std::make_unique<TavrinL2>(cfg);
        const Expect want = expected_build(cfg, n);
        last.got = run_build(*last.index, last.db.data(), n);
        if (last.got != want) fail("build ended differently", int(last.got), int(want));
        if (last.index->num_vectors() != n)
            fail("num_vectors is not the n passed", last.index->num_vectors(), n);
        if (last.got != Expect::kBuilt && last.index->built())
            fail("failed build left the index built");
        if (last.got == Expect::kBuilt && !last.index->built())
            fail("successful build left the index unbuilt");
    }
    const TavrinL2& index = *last.index;
    const std::vector<uint8_t>& db = last.db;
    if (last.got != Expect::kBuilt) {
        check_unbuilt(index, query.data());
        return 0;
    }
    if (huge_dim) return 0;  // a query would need dim floats

    const int32_t dim = cfg.dim;
    const int32_t m_exact = std::max(0, std::min(cfg.k, n));
    const std::vector<Pair> model = brute_force(db.data(), n, dim, query.data());

    const SearchResult exact = index.search_exact(query.data());
    if (exact.indices.size() != size_t(m_exact))
        fail("exact: wrong count", int64_t(exact.indices.size()), m_exact);
    if (exact.k1 != 0 || exact.k3 != n || exact.bound_pairs != n || exact.bound_violations != 0) {
        fail("exact: counters", exact.k3, exact.bound_pairs);
    }
    check_distinct_in_range(exact.indices, n);
    check_exact_prefix(exact.indices, model, db.data(), dim, query.data());

    const SearchResult bounded = index.search(query.data());
    const int32_t k1 = model_k1(n, cfg.k1_fraction, cfg.k1_min);
    const int32_t m_bounded = std::max(0, std::min(cfg.k, k1));
    if (bounded.k1 != k1) fail("bounded: k1", bounded.k1, k1);
    if (bounded.k3 != (cfg.postfilter ? k1 : 0)) fail("bounded: k3", bounded.k3, k1);
    if (bounded.bound_pairs != n || bounded.bound_violations != 0) fail("bounded: counters");
    if (bounded.indices.size() != size_t(m_bounded))
        fail("bounded: wrong count", int64_t(bounded.indices.size()), m_bounded);
    check_distinct_in_range(bounded.indices, n);
    if (cfg.postfilter) {
        check_ordered_by_distance(bounded.indices, db.data(), dim, query.data());
        if (k1 == n) check_exact_prefix(bounded.indices, model, db.data(), dim, query.data());
    }

    if (cfg.k > 0 && cfg.k <= 4096)
        check_batch_row(index, query.data(), cfg.k, exact_batch,
                        exact_batch ? exact.indices : bounded.indices);

    // Another team size: the same arrays and the same answers, bit for bit.
    if (build_again && !reused) {
        check_another_team(index, db.data(), n, query.data(), team % 3 + 1, bounded.indices,
                           exact.indices);
    }

    if (!plain_paths) return 0;
    // The plain paths, which compute every bound and distance in full, agree.
    tavrin_l2::SearchOptions plain;
    plain.filters = false;
    const bool same_as_plain =
        index.search(query.data(), {}, nullptr, plain).indices == bounded.indices &&
        index.search_exact(query.data(), nullptr, plain).indices == exact.indices;
    if (!same_as_plain) fail("filtered and plain paths differ");

    // The re-rank that stops early and the one that computes every candidate agree.
    tavrin_l2::SearchOptions full;
    full.walk = false;
    const bool same_as_full =
        index.search(query.data(), {}, nullptr, full).indices == bounded.indices;
    if (!same_as_full) fail("the early stop changed the answer");
    return 0;
}
