// The partitioned index's public methods: the build, and each search timing its call,
// checking its query and handing a view of the lists, and the rows it may return (the
// caller's allowed rows less the deleted ones), to partition/probe.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <tavrin_l2/partitioned.hpp>

#include "batch/frame.hpp"
#include "common/pair_order.hpp"
#include "common/parallel.hpp"
#include "partition/layout.hpp"
#include "partition/probe.hpp"
#include "partition/state.hpp"

namespace tavrin_l2 {
namespace {

using Clock = std::chrono::system_clock;

double elapsed_ms(Clock::time_point t0) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) /
           1e6;
}

// Every distance of a query with a NaN or infinite component is NaN or infinite: no
// list could be ruled out, and no order would mean anything.
void check_query(const float* query, int32_t dim) {
    // Stops at the first bad component, so the message names the lowest one.
    for (int32_t t = 0; t < dim; ++t)
        if (!std::isfinite(query[t]))
            throw std::invalid_argument("query has a NaN or infinite component (component " +
                                        std::to_string(t) + ")");
}

// Unpacks each key into a row index and a distance, keeping the order of the keys. The clock is
// read last, so the latency includes this unpacking.
PartitionedResult result_of(detail::ProbeAnswer&& a, Clock::time_point t0) {
    PartitionedResult r;
    r.indices.reserve(a.keys.size());
    r.distances.reserve(a.keys.size());
    for (uint64_t key : a.keys) {
        r.indices.push_back(detail::key_index(key));
        r.distances.push_back(detail::key_value(key));
    }
    r.certified = a.certified;
    r.stop = a.stop;
    r.lists_probed = a.lists_probed;
    r.rows_read = a.rows_read;
    r.latency_ms = elapsed_ms(t0);
    return r;
}

}  // namespace

// Nothing is validated here: the list count can only be judged against a row count, so build
// checks it together with the training settings.
PartitionedIndex::PartitionedIndex(const Config& config, int32_t n_lists,
                                   const PartitionTraining& training)
    : config_(config), n_lists_(n_lists), training_(training), state_(std::make_unique<State>()) {}

PartitionedIndex::~PartitionedIndex() = default;

// Marks the index unbuilt before any check, so after a failed build every search throws, even if
// an earlier build had succeeded. The new lists are built in a separate State and swapped in only
// once complete.
void PartitionedIndex::build(const uint8_t* data, int32_t n) {
    const auto t0 = Clock::now();
    built_ = false;
    n_ = 0;
    if (training_.iterations < 1 || training_.rows_per_list < 1)
        throw std::invalid_argument("training needs at least one iteration and one row a list");
    // This also rejects an empty or negative n, because no list count is both at least 1 and at
    // most 0.
    if (n_lists_ < 1 || n_lists_ > n)
        throw std::invalid_argument("n_lists must be between 1 and the number of rows (" +
                                    std::to_string(n) + "), not " + std::to_string(n_lists_));
    auto fresh = std::make_unique<State>();
    PartitionBuildTimes times;
    detail::build_partition(kernels::active_table(), config_, n_lists_, training_, data, n, *fresh,
                            times);
    // Nothing from here on is expected to fail, so the state, the row count and the built flag
    // change together.
    state_ = std::move(fresh);
    build_times_ = times;
    n_ = n;
    // elapsed_ms gives milliseconds, so 2,500 becomes 2.5 seconds.
    build_seconds_ = elapsed_ms(t0) / 1e3;
    built_ = true;
}

namespace {

void check_built(bool built) {
    if (!built) throw std::logic_error("the partitioned index is not built: call build first");
}

}  // namespace

PartitionedResult PartitionedIndex::search(const float* query, int32_t k, int32_t nprobe,
                                           const uint8_t* allowed,
                                           const SearchOptions& options) const {
    // Read before the checks, so the reported latency covers the whole call, including the query
    // scan and the preparation of the filter.
    const auto t0 = Clock::now();
    check_built(built_);
    if (nprobe < 1) throw std::invalid_argument("nprobe must be at least 1");
    check_query(query, config_.dim);
    const detail::IndexView view = detail::view_of(*state_, config_, options);
    // Held in a local so that it outlives the probe, which reads its filter.
    const detail::SearchSlots slots = detail::search_slots(*state_, allowed);
    return result_of(detail::probe_nearest(view, *state_, query, k, nprobe, slots.filter), t0);
}

// Takes the same path as search but stops by certification or by the caller's limits rather than
// at a fixed nprobe. Both limits are passed on as given, without a check here.
PartitionedResult PartitionedIndex::search_certified(const float* query, int32_t k,
                                                     int32_t max_probes, int64_t max_rows,
                                                     const uint8_t* allowed,
                                                     const SearchOptions& options) const {
    const auto t0 = Clock::now();
    check_built(built_);
    check_query(query, config_.dim);
    const detail::IndexView view = detail::view_of(*state_, config_, options);
    const detail::SearchSlots slots = detail::search_slots(*state_, allowed);
    return result_of(
        detail::probe_until_certified(view, *state_, query, k, max_probes, max_rows, slots.filter),
        t0);
}

namespace {

// Row q of a batch's output from one search's answer.
void write_row(const detail::ProbeAnswer& a, int32_t k, int64_t q, int32_t* ids, float* dists,
               uint8_t* certified) {
    // Only k and the two output arrays matter for writing, so the leading fields are left null and
    // zero.
    const detail::BatchIO io{nullptr, 0, k, ids, dists};
    io.write(q, a.keys);
    // Each query has a byte of its own, so threads answering different queries never write the
    // same element.
    certified[q] = a.certified;
}

}  // namespace

void PartitionedIndex::search_batch(const float* queries, int64_t nq, int32_t k, int32_t nprobe,
                                    int32_t* ids, float* dists, uint8_t* certified,
                                    const uint8_t* allowed, const SearchOptions& options) const {
    check_built(built_);
    if (nprobe < 1) throw std::invalid_argument("nprobe must be at least 1");
    const int32_t dim = config_.dim;
    // Every query is checked before the first search, so one bad query fails the whole batch
    // before any output is written.
    for (int64_t q = 0; q < nq; ++q) check_query(queries + q * dim, dim);
    const detail::IndexView view = detail::view_of(*state_, config_, options).unrecorded();
    // The filter is prepared once and shared by all queries of the batch, so the allowed rows
    // apply to each of them alike.
    const detail::SearchSlots slots = detail::search_slots(*state_, allowed);
    // The queries go down together in one call, unlike the certified batch, which runs a separate
    // search for each query.
    detail::probe_nearest_batch(view, *state_, queries, nq, k, nprobe, slots.filter, ids, dists,
                                certified);
}

void PartitionedIndex::search_certified_batch(const float* queries, int64_t nq, int32_t k,
                                              int32_t max_probes, int64_t max_rows, int32_t* ids,
                                              float* dists, uint8_t* certified,
                                              const uint8_t* allowed,
                                              const SearchOptions& options) const {
    check_built(built_);
    const int32_t dim = config_.dim;
    for (int64_t q = 0; q < nq; ++q) check_query(queries + q * dim, dim);
    const detail::IndexView view = detail::view_of(*state_, config_, options).unrecorded();
    const detail::SearchSlots slots = detail::search_slots(*state_, allowed);
    // Each query stops at its own point, so they run as independent searches. The view and the
    // filter are shared, and each call writes only the outputs of its own q.
    detail::parallel_for_each(nq, [&](int64_t q) {
        write_row(detail::probe_until_certified(view, *state_, queries + q * dim, k, max_probes,
                                                max_rows, slots.filter),
                  k, q, ids, dists, certified);
    });
}

void PartitionedIndex::search_range(const float* query, float radius_sq, const uint8_t* allowed,
                                    std::vector<int32_t>& ids, std::vector<float>& dists,
                                    const SearchOptions& options) const {
    // Cleared before the checks, so a call that throws leaves both vectors empty instead of
    // holding an earlier answer.
    ids.clear();
    dists.clear();
    check_built(built_);
    check_query(query, config_.dim);
    const detail::IndexView view = detail::view_of(*state_, config_, options);
    const detail::SearchSlots slots = detail::search_slots(*state_, allowed);
    // Ids and distances are appended in pairs, so position p of both vectors describes the same
    // row.
    for (uint64_t key : detail::probe_within(view, *state_, query, radius_sq, slots.filter)) {
        ids.push_back(detail::key_index(key));
        dists.push_back(detail::key_value(key));
    }
}

// Works in two passes: the searches fill one vector per query in parallel, then a serial pass
// joins them, because where a query's results start depends on the sizes of all those before it.
// max_results limits what is returned, not the searching or the memory used in between.
RangeResults PartitionedIndex::search_range_batch(const float* queries, int64_t nq,
                                                  const float* radii, const uint8_t* allowed,
                                                  int64_t max_results,
                                                  const SearchOptions& options) const {
    check_built(built_);
    const int32_t dim = config_.dim;
    for (int64_t q = 0; q < nq; ++q) check_query(queries + q * dim, dim);
    const detail::IndexView view = detail::view_of(*state_, config_, options).unrecorded();
    const detail::SearchSlots slots = detail::search_slots(*state_, allowed);
    // A negative nq is raised to 0 here, as the cast would otherwise ask for an enormous vector.
    std::vector<std::vector<uint64_t>> found(static_cast<size_t>(std::max<int64_t>(nq, 0)));
    detail::parallel_for_each(nq, [&](int64_t q) {
        found[size_t(q)] =
            detail::probe_within(view, *state_, queries + q * dim, radii[q], slots.filter);
    });
    RangeResults out;
    // The leading 0 gives lims one entry more than there are queries: the results of query q lie
    // from lims[q] up to lims[q + 1].
    out.lims.assign(1, 0);
    for (int64_t q = 0; q < nq; ++q) {
        const std::vector<uint64_t>& keys = found[size_t(q)];
        size_t take = keys.size();
        // A negative max_results means no limit. With 3, 4 and 2 results and a limit of 5, the
        // queries keep 3, 2 and 0, lims becomes 0, 3, 5, 5 and incomplete_from is 1.
        if (max_results >= 0 && int64_t(out.ids.size() + take) > max_results) {
            take = size_t(max_results - int64_t(out.ids.size()));
            // Set only once, so it names the first query that lost results. Later queries may be
            // cut as well.
            if (out.incomplete_from < 0) out.incomplete_from = q;
        }
        for (size_t p = 0; p < take; ++p) {
            out.ids.push_back(detail::key_index(keys[p]));
            out.dists.push_back(detail::key_value(keys[p]));
        }
        // Appended even when the query kept nothing, so that lims stays aligned with the query
        // numbers.
        out.lims.push_back(int64_t(out.ids.size()));
    }
    return out;
}

// These pointers lead into the current State and end with it: the next successful build replaces
// it, while a failed one leaves it in place.
const uint8_t* PartitionedIndex::centroids() const { return state_->centroids.data(); }
const int64_t* PartitionedIndex::list_offsets() const { return state_->offsets.data(); }
const int32_t* PartitionedIndex::list_rows() const { return state_->rows.data(); }
const int32_t* PartitionedIndex::list_radii() const { return state_->radius2.data(); }
const float* PartitionedIndex::scales() const { return state_->enc.scales.data(); }

int64_t PartitionedIndex::memory_bytes() const {
    const State& s = *state_;
    const int64_t R = std::max(config_.stage1_dim, 0);
    // Each row costs R bytes of codes, two float norms and a 4-byte row number: 44 bytes for R =
    // 32. The last term is the basis and the steps, R x (dim + 1) floats, or 16,512 bytes for R =
    // 32 and dim = 128. The base rows themselves are not counted.
    return int64_t(s.n) * (R + 4 + 4 + 4) + int64_t(s.enc.loose_rows.size()) * 8 +
           int64_t(s.centroids.size()) + int64_t(s.offsets.size()) * 8 +
           int64_t(s.radius2.size()) * 4 + int64_t(s.radius.size()) * 8 +
           R * (int64_t(config_.dim) + 1) * 4;
}

}  // namespace tavrin_l2
