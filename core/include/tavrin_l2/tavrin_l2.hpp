// Deterministic k-nearest-neighbour search over uint8 vectors under squared L2.
//
// Every float is computed in single precision, each operation rounded by itself,
// and every sum runs in index order from 0.0, so results are bit-identical for any
// OpenMP team size.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavrin_l2 {

class IndexFile;

struct Config {
    int32_t dim = 128;
    int32_t stage1_dim = 64;
    int32_t seed = 42;
    int32_t k = 10;
    double k1_fraction = 0.05;
    int32_t k1_min = 100;
    bool postfilter = true;
    int32_t n_threads = 0;  // carried for callers; no loop reads it
};

// What a range search of many queries returns, in the compressed-row layout: query q's
// rows are ids[lims[q] .. lims[q + 1]), with their distances at the same places.
struct RangeResults {
    std::vector<int64_t> lims;
    std::vector<int32_t> ids;
    std::vector<float> dists;
    // The first query whose answer max_results cut short (every later query's is empty
    // too), or -1 when nothing was left out.
    int64_t incomplete_from = -1;
};

// What the filters did in one search: whether it took a filtered path, how many rows
// made a shortlist, how many had their exact bound or distance computed because the
// filter could not decide them, and how many candidates the re-rank computed a
// distance for. A batch reports the sums over the queries it answered through their
// bounds.
struct SearchStats {
    bool filtered = false;
    bool rescanned = false;  // its start cut, estimated from a sample, missed: it scanned twice
    int64_t shortlisted = 0;
    int64_t exact = 0;
    int64_t walked = 0;  // candidates the re-rank computed a distance for
};

// How one call may run: for tests and benchmarks that compare the fast paths with the
// plain ones, which give the same answers. Nothing of it outlives the call.
struct SearchOptions {
    // false: every bound and every distance is computed in full.
    bool filters = true;
    // false: the re-rank computes every candidate's distance instead of stopping once
    // no candidate left can enter the answer.
    bool walk = true;
    // When given, receives what the filters did in this call.
    SearchStats* stats = nullptr;
};

struct SearchResult {
    std::vector<int32_t> indices;
    int32_t k1 = 0;
    int32_t k3 = 0;
    double latency_ms = 0.0;
    int64_t bound_pairs = 0;
    int64_t bound_violations = 0;
};

// Largest stage1_dim: one vector's projections live in a fixed buffer of this size.
constexpr int32_t kMaxStage1Dim = 64;

// Squared L2 distance between dim bytes and dim floats, accumulated in component order.
float l2_sq(const uint8_t* v_raw, const float* q, int32_t dim);

class TavrinL2 {
public:
    explicit TavrinL2(const Config& config);
    ~TavrinL2();
    TavrinL2(const TavrinL2&) = delete;
    TavrinL2& operator=(const TavrinL2&) = delete;

    // Borrows `n` rows of config().dim bytes; the memory must outlive every search.
    void build(const uint8_t* data, int32_t n);
    // The same build with the quantisation steps given (config().stage1_dim floats,
    // each finite and at least 1e-10) instead of fixed from the first rows: a
    // contiguous part of a larger database, built with that database's steps, gets
    // exactly the codes and norms the whole database's build gives those rows.
    void build_with_steps(const uint8_t* data, int32_t n, const float* steps);

    float l2_sq(int32_t i, const float* q) const;
    float lb_l2(int32_t i, const float* qproj, float q_resid_norm, float q_quant_err,
                float q_norm_sq) const;

    SearchResult search(const float* query) const;
    SearchResult search(const float* query, const std::vector<float>& precomputed_norm) const;
    SearchResult search_exact(const float* query) const;
    SearchResult search_exact(const float* query, const std::vector<float>& precomputed_norm) const;

    // Searches restricted to the rows a caller allows: `allowed` holds n bytes, row i
    // allowed when allowed[i] is non-zero; null allows every row. Each answers exactly
    // as the same search of an index built over just the allowed rows with this
    // index's steps (build_with_steps) would, k1 from their number, ids mapped back.
    SearchResult search(const float* query, const std::vector<float>& precomputed_norm,
                        const uint8_t* allowed, const SearchOptions& options = {}) const;
    SearchResult search_exact(const float* query, const uint8_t* allowed,
                              const SearchOptions& options = {}) const;

    // Many queries at once: `queries` holds nq rows of dim floats. Row i of `ids`
    // (nq x k, row-major) lists exactly what search / search_exact returns for query i
    // with the configured k replaced by `k`, padded with -1; `dists` holds the exact
    // squared distances of those rows (with postfilter false, the lower bounds that
    // ranked them), padded with +inf. Parallel over queries; without `allowed`, both
    // walk the database in cache-sized blocks shared by all queries.
    void search_batch(const float* queries, int64_t nq, int32_t k, int32_t* ids, float* dists,
                      const uint8_t* allowed = nullptr, const SearchOptions& options = {}) const;
    void search_exact_batch(const float* queries, int64_t nq, int32_t k, int32_t* ids, float* dists,
                            const uint8_t* allowed = nullptr,
                            const SearchOptions& options = {}) const;

    // Every (allowed) row whose exact squared distance, the value search_exact reports,
    // is at most radius_sq, ascending in (distance, row) order.
    void search_range(const float* query, float radius_sq, const uint8_t* allowed,
                      std::vector<int32_t>& ids, std::vector<float>& dists,
                      const SearchOptions& options = {}) const;
    // search_range of every query with its own radius (radii[q]), in query order; once
    // max_results rows are kept (negative: no cap), the rest is left out and
    // `incomplete_from` says where. The query that reaches the cap keeps its nearest rows.
    RangeResults search_range_batch(const float* queries, int64_t nq, const float* radii,
                                    const uint8_t* allowed, int64_t max_results,
                                    const SearchOptions& options = {}) const;

    // The bound stage alone, for an explicit candidate count: the min(k1, n) smallest
    // (lower bound, index) pairs of the query, ascending in pair order, written to
    // bounds[0 ..] and ids[0 ..]; returns how many (0 before a build). A shard of a
    // larger database passes the k1 of the whole database. With `allowed`, of those rows.
    int32_t smallest_bounds(const float* query, int32_t k1, float* bounds, int32_t* ids,
                            const uint8_t* allowed = nullptr,
                            const SearchOptions& options = {}) const;

    int32_t num_vectors() const { return n_; }
    int32_t dim() const { return config_.dim; }
    const Config& config() const { return config_; }
    double build_seconds() const { return build_seconds_; }
    bool built() const { return built_; }

    // Read-only views of what build produced (null before the first build).
    const uint8_t* data() const { return data_; }
    const float* proj() const;
    const int8_t* codes() const;
    const float* scales() const;
    const float* resid_norms() const;
    const float* norms() const;

    // The largest entry of norms() and of resid_norms(): they bound the filters' margins.
    float max_norm() const;
    float max_resid_norm() const;

    // What the early stop of the re-rank needs to trust a row's lower bound: an upper
    // bound on ||B B^T - I|| for the drawn basis B (its rows are orthonormal only up to
    // rounding), and one bit a row (bit i % 64 of word i / 64) marking the rows whose
    // bound it does not trust: a code clamped to the int8 range, or a residual norm
    // below loose_resid_floor(). The stop always computes those rows' distances.
    double basis_defect() const;
    const uint64_t* loose_rows() const;
    float loose_resid_floor() const;
    // How many exact searches scan before the next tries the bounds again: a timing
    // hint the searches keep for themselves, never part of an answer.
    std::atomic<int32_t>* bounds_misses() const { return &bounds_misses_; }

    // Rows added to the base: `data` holds the grown base, the n rows the index was
    // built over followed by the new ones (n_total in all), and the index borrows it
    // from now on. Only the new rows are encoded, with the steps of the build, so the
    // index is the one build_with_steps(data, n_total, scales()) makes. Deleted rows
    // stay deleted. Throws std::logic_error before a build and std::invalid_argument
    // when n_total is below num_vectors().
    void add(const uint8_t* data, int32_t n_total);

    // Deletes rows: every search leaves them out exactly as it leaves out the rows an
    // `allowed` mask does not allow (combined with the caller's mask when there is one),
    // and a file saved from the index keeps them deleted. Costs O(count). Returns how
    // many of the rows were not deleted before. Throws std::out_of_range for a row
    // outside [0, num_vectors()), before deleting any.
    int64_t delete_rows(const int32_t* rows, int64_t count);
    int64_t deleted_count() const;
    bool is_deleted(int32_t row) const;
    std::vector<int32_t> deleted_rows() const;  // ascending
    // A byte a row, 0 for a deleted row; null while no row is deleted.
    const uint8_t* live_mask() const;

    // Drops the deleted rows from the index, which then borrows `compacted`: the base's
    // rows that were not deleted, in their order. Rows are numbered afresh, as in an
    // index built over `compacted` alone with this index's steps (which it then equals);
    // returns the old number of each row, ascending. Throws std::invalid_argument when
    // `compacted` does not hold exactly those rows.
    std::vector<int32_t> compact(const uint8_t* compacted);

    // Replaces the index, settings included, with the one an index file holds
    // (index_file.hpp). It borrows `base` (base_rows rows of the file's dim), which
    // must be the base the index was built over; with a null base it reads the one the
    // file holds. Throws std::invalid_argument naming the file and the problem when the
    // file is not a flat index's, is damaged, or the base is not the index's; the index
    // is then left as it was.
    void load(const IndexFile& file, const uint8_t* base, int64_t base_rows);

    // The owner of the base when the index holds it (loaded from a file that held it),
    // for whoever reads the base beside the index; null while it borrows the caller's.
    std::shared_ptr<const void> held_base() const;

    // The state a loaded or built index reads; internal (index/flat_state.hpp).
    struct State;
    const State& state() const { return *state_; }

private:
    void build_impl(const uint8_t* data, int32_t n, const float* steps);
    void adopt(std::unique_ptr<State> state, const uint8_t* data, int32_t n);

    Config config_;
    const uint8_t* data_ = nullptr;
    int32_t n_ = 0;
    bool built_ = false;
    double build_seconds_ = 0.0;
    std::unique_ptr<State> state_;
    mutable std::atomic<int32_t> bounds_misses_{0};
};

}  // namespace tavrin_l2
