// A partitioned index: the rows split into lists by their exact nearest centroid, the
// codes of the bound stage stored list after list. A search reads only the lists it
// probes, and can say when its answer is the exact one.
//
// The answer of search(q, k, nprobe) is defined: the k nearest rows, in (distance,
// row) order, of the nprobe lists whose centroids are nearest to q (in (distance,
// list) order), each with the distance search_exact reports for it. That is what
// TavrinL2::search_exact gives with `allowed` set to those lists' rows, bit for bit.
// A result is certified when no list left out can hold a row that would enter it:
// it is then the exact answer over every row.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tavrin_l2.hpp"

namespace tavrin_l2 {

// Why a search that probes lists until its answer is certified stopped.
enum class ProbeStop : int32_t {
    certified = 0,  // no list left out can hold a row that would enter the answer
    probe_cap = 1,  // it probed as many lists as it was allowed
    row_cap = 2,    // it read as many rows as it was allowed
    nprobe = 3,     // a search with a fixed nprobe: it probed exactly those lists
};

struct PartitionedResult {
    std::vector<int32_t> indices;  // nearest first
    std::vector<float> distances;  // the exact squared distances search_exact reports
    bool certified = false;
    ProbeStop stop = ProbeStop::nprobe;
    int32_t lists_probed = 0;
    int64_t rows_read = 0;  // rows of the probed lists whose distance was computed
    double latency_ms = 0.0;
};

// What a build spent its time on, in seconds.
struct PartitionBuildTimes {
    double encode = 0.0;          // the codes and norms of every row (as the flat index's build)
    double train = 0.0;           // k-means on a sample: directions, centroids
    double assign = 0.0;          // every row's exact nearest centroid
    double layout = 0.0;          // the codes rewritten list after list
    int64_t exact_distances = 0;  // row-to-centroid distances the assignments computed
};

// How the centroids are trained: k-means iterations over a seeded sample of at most
// rows_per_list rows a list. On SIFT descriptors the recall at a given nprobe moved by
// less than its noise between 4 iterations on 16 rows a list and 20 on 64.
struct PartitionTraining {
    int32_t iterations = 6;
    int32_t rows_per_list = 24;
};

class PartitionedIndex {
public:
    // Lists are fixed at construction; the build checks that 1 <= n_lists <= n.
    PartitionedIndex(const Config& config, int32_t n_lists, const PartitionTraining& training = {});
    ~PartitionedIndex();
    PartitionedIndex(const PartitionedIndex&) = delete;
    PartitionedIndex& operator=(const PartitionedIndex&) = delete;

    // Borrows `n` rows of config().dim bytes; the memory must outlive every search.
    // Throws std::invalid_argument when n_lists is outside [1, n], and what the flat
    // index's build throws for its settings.
    void build(const uint8_t* data, int32_t n);

    // The k nearest rows of the nprobe lists with the nearest centroids (nprobe is
    // capped at n_lists), and whether no other list can change that. With `allowed`
    // (n bytes, as the flat index takes it) only allowed rows count. Throws
    // std::invalid_argument for nprobe < 1, a query with a NaN or infinite component,
    // and std::logic_error before a build.
    PartitionedResult search(const float* query, int32_t k, int32_t nprobe,
                             const uint8_t* allowed = nullptr,
                             const SearchOptions& options = {}) const;
    // Lists in order of their lower bounds until the answer is certified, or until
    // max_probes lists or max_rows rows were read (negative: no cap); `stop` says which.
    PartitionedResult search_certified(const float* query, int32_t k, int32_t max_probes,
                                       int64_t max_rows, const uint8_t* allowed = nullptr,
                                       const SearchOptions& options = {}) const;

    // Many queries: row q of ids/dists (nq x k, padded with -1 and +inf) and certified[q]
    // are those of the single search of query q. Parallel over the queries.
    void search_batch(const float* queries, int64_t nq, int32_t k, int32_t nprobe, int32_t* ids,
                      float* dists, uint8_t* certified, const uint8_t* allowed = nullptr,
                      const SearchOptions& options = {}) const;
    void search_certified_batch(const float* queries, int64_t nq, int32_t k, int32_t max_probes,
                                int64_t max_rows, int32_t* ids, float* dists, uint8_t* certified,
                                const uint8_t* allowed = nullptr,
                                const SearchOptions& options = {}) const;

    // Every (allowed) row within radius_sq, ascending in (distance, row) order: every
    // list whose lower bound allows a row within the radius is probed, so the answer is
    // the flat index's search_range, bit for bit.
    void search_range(const float* query, float radius_sq, const uint8_t* allowed,
                      std::vector<int32_t>& ids, std::vector<float>& dists,
                      const SearchOptions& options = {}) const;
    RangeResults search_range_batch(const float* queries, int64_t nq, const float* radii,
                                    const uint8_t* allowed, int64_t max_results,
                                    const SearchOptions& options = {}) const;

    int32_t num_vectors() const { return n_; }
    int32_t dim() const { return config_.dim; }
    int32_t n_lists() const { return n_lists_; }
    const Config& config() const { return config_; }
    const PartitionTraining& training() const { return training_; }
    double build_seconds() const { return build_seconds_; }
    const PartitionBuildTimes& build_times() const { return build_times_; }
    bool built() const { return built_; }

    // n_lists x dim bytes; list_offsets() has n_lists + 1 entries, list j holding slots
    // [offsets[j], offsets[j + 1]); list_rows()[slot] is the row of the slot (each list's
    // rows ascending); list_radii()[j] the largest exact squared distance of a row of
    // list j to its centroid (-1 for an empty list).
    const uint8_t* centroids() const;
    const int64_t* list_offsets() const;
    const int32_t* list_rows() const;
    const int32_t* list_radii() const;
    const float* scales() const;
    // Bytes the index holds beyond the borrowed rows.
    int64_t memory_bytes() const;

    // Rows added to the base: `data` holds the grown base, the n rows the index was
    // built over followed by the new ones (n_total in all), which the index borrows from
    // now on. Each new row is encoded with the steps of the build and goes to the list
    // of its exact nearest centroid: the index is the one a build with these centroids
    // and steps over all n_total rows gives. Deleted rows stay deleted. Throws
    // std::logic_error before a build and std::invalid_argument when n_total is below
    // num_vectors() or the grown base does not begin with the index's rows.
    void add(const uint8_t* data, int32_t n_total);

    // Deleted rows, as the flat index has them (TavrinL2::delete_rows).
    int64_t delete_rows(const int32_t* rows, int64_t count);
    int64_t deleted_count() const;
    bool is_deleted(int32_t row) const;
    std::vector<int32_t> deleted_rows() const;  // ascending
    const uint8_t* live_mask() const;

    // Drops the deleted rows from the lists, as TavrinL2::compact does: `compacted`
    // holds the live rows in their order, rows are numbered afresh, and the old
    // number of each is returned. A list may be left empty; centroids stay.
    std::vector<int32_t> compact(const uint8_t* compacted);

    // Replaces the index, settings and lists included, with the one an index file
    // holds, as TavrinL2::load does.
    void load(const IndexFile& file, const uint8_t* base, int64_t base_rows);
    // The rows the index reads (n x dim bytes), and their owner when the index holds
    // them, as TavrinL2 has them.
    const uint8_t* data() const;
    std::shared_ptr<const void> held_base() const;

    // The internal state a search reads; its layout is not part of the interface.
    struct State;
    const State& state() const { return *state_; }

private:
    void adopt(std::unique_ptr<State> state);

    Config config_;
    int32_t n_lists_;
    PartitionTraining training_;
    int32_t n_ = 0;
    bool built_ = false;
    double build_seconds_ = 0.0;
    PartitionBuildTimes build_times_;
    std::unique_ptr<State> state_;
};

}  // namespace tavrin_l2
