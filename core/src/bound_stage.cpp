// The bound stage of the bounded search: which rows have the smallest lower bounds.
//
// The filtered path scores every row by an integer dot of its codes with per-query
// weights (filters.hpp), keeps a shortlist per thread and settles it, computing the
// exact bound only for the rows near the cut. The plain path computes every bound.
// Both select exactly the same rows.
#include <algorithm>
#include <cmath>

#include "filters.hpp"
#include "kernels/kernels.hpp"
#include "pair_order.hpp"
#include "query_prep.hpp"
#include "scan.hpp"
#include "select.hpp"
#include "settle.hpp"

namespace tavrin_l2 {

// Gathers the codes and norms of the listed rows into stack buffers, one chunk at a time, and
// bounds each chunk in one kernel call. The ids may come in any order: out[k] belongs to ids[k].
void TavrinL2::exact_bounds_of(const int32_t* ids, int64_t count, const QueryPrep& prep,
                               float* out) const {
    const int32_t R = std::max(config_.stage1_dim, 0);
    const kernels::KernelTable& kt = kernels::active_table();
    const kernels::BoundQuery bq = prep.bound_query(R, scales_.get());
    // The bound of a row depends on that row alone, so scoring a gathered copy gives
    // the same bits as the scan over the whole index.
    constexpr int64_t kChunk = detail::kScanBlock;
    // Sized for the largest R, so R must not exceed kMaxStage1Dim. Rows are packed R bytes apart,
    // the stride the kernel is told through bq, not kMaxStage1Dim apart.
    int8_t codes[kChunk * kMaxStage1Dim];
    float norms[kChunk], resid[kChunk];
    for (int64_t first = 0; first < count; first += kChunk) {
        const int64_t c = std::min(kChunk, count - first);
        for (int64_t r = 0; r < c; ++r) {
            const int64_t i = ids[first + r];
            std::copy_n(codes_.get() + i * R, R, codes + r * R);
            norms[r] = norms_[size_t(i)];
            resid[r] = resid_norms_[size_t(i)];
        }
        kt.lower_bounds(codes, norms, resid, c, bq, out + first);
    }
}

// Bounds all n rows, packs each bound with its row into a key, then picks the `want` smallest
// keys. It needs no filter and no certificate, so select_bounds can fall back on it.
std::vector<uint64_t> TavrinL2::plain_bound_keys(const QueryPrep& prep, int32_t want) const {
    const int32_t n = n_;
    const int32_t R = config_.stage1_dim;
    const kernels::KernelTable& kt = kernels::active_table();
    const kernels::BoundQuery bq = prep.bound_query(R, scales_.get());
    std::vector<uint64_t> bounds(static_cast<size_t>(n));
    const int8_t* codes = codes_.get();
    const float* norms = norms_.get();
    const float* resid = resid_norms_.get();
    // The range of the keys' upper halves, per block, sizes the selection's buckets.
    const int64_t blocks = (int64_t(n) + detail::kScanBlock - 1) / detail::kScanBlock;
    std::vector<uint32_t> block_lo(static_cast<size_t>(blocks)),
        block_hi(static_cast<size_t>(blocks));
    detail::scan_blocks(
        n, std::max(R, 0) + 8,
        [&](int64_t first, int64_t count, float* out) {
            kt.lower_bounds(codes + first * R, norms + first, resid + first, count, bq, out);
        },
        [&](int64_t first, int64_t count, const float* values) {
            // Starts as an empty range, so the first key of the block sets both ends.
            uint32_t lo = UINT32_MAX, hi = 0;
            for (int64_t r = 0; r < count; ++r) {
                const uint64_t key = detail::pair_key(values[r], int32_t(first + r));
                bounds[size_t(first + r)] = key;
                lo = std::min(lo, uint32_t(key >> 32));
                hi = std::max(hi, uint32_t(key >> 32));
            }
            // Each block writes its own slot and its own stretch of bounds, so blocks can run in
            // any order without a lock.
            block_lo[size_t(first / detail::kScanBlock)] = lo;
            block_hi[size_t(first / detail::kScanBlock)] = hi;
        });
    // With no rows there are no blocks, and the minimum of an empty vector could not be
    // dereferenced.
    const uint32_t lo = blocks ? *std::min_element(block_lo.begin(), block_lo.end()) : 0;
    const uint32_t hi = blocks ? *std::max_element(block_hi.begin(), block_hi.end()) : 0;
    return detail::smallest_keys(bounds.data(), n, want, lo, hi);
}

detail::BoundFilter TavrinL2::bound_filter_of(const QueryPrep& prep) const {
    return detail::make_bound_filter({std::max(config_.stage1_dim, 0), scales_.get(), prep.qproj,
                                      prep.q_norm_sq, prep.q_resid_norm, prep.q_quant_err,
                                      max_norm_, max_resid_norm_});
}

// Scores the contiguous rows first .. first + count - 1 with the filter's integer weights; out[0]
// is for row `first`. The values can be off by the filter's margin, so they shortlist rows but do
// not settle the selection.
void TavrinL2::approx_bounds_of(const QueryPrep& prep, const detail::BoundFilter& f, int64_t first,
                                int64_t count, float* out) const {
    const int32_t R = std::max(config_.stage1_dim, 0);
    const kernels::ApproxBoundQuery aq{
        R, f.weights, f.step, prep.q_norm_sq, prep.q_resid_norm, prep.q_quant_err};
    kernels::active_table().approx_bounds(codes_.get() + first * R, norms_.get() + first,
                                          resid_norms_.get() + first, count, aq, out);
}

// Shortlists rows by approximate bounds, then settles the selection with exact ones. Returns false
// when the filter is unusable or the result cannot be certified; rows and keys are then still
// untouched, and the caller must take the plain path.
bool TavrinL2::filtered_bound_rows(const QueryPrep& prep, int32_t want, bool with_values,
                                   std::vector<int32_t>& rows, std::vector<uint64_t>& keys) const {
    const detail::BoundFilter f = bound_filter_of(prep);
    if (!f.usable) return false;

    const auto approx_values = [&](int64_t first, int64_t count, float* approx) {
        approx_bounds_of(prep, f, first, count, approx);
    };
    const int64_t bytes_per_row = std::max(config_.stage1_dim, 0) + 8;
    const int64_t slices = detail::slice_count(n_, bytes_per_row);
    // Runs one scan and returns the merged keys of all slices. Each slice has a list of its own,
    // so slices share no state while scanning, and each list is asked for the full `want`, because
    // all the wanted rows may lie in one slice.
    const auto shortlist = [&](float start_cut) {
        std::vector<detail::Shortlist> lists;
        lists.reserve(size_t(slices));
        // Rounded up so that the slices cover every row: 10 rows in 4 slices give 3 a slice.
        const int64_t slice_rows = (int64_t(n_) + slices - 1) / slices;
        for (int64_t s = 0; s < slices; ++s)
            lists.emplace_back(want, f.margin, start_cut, slice_rows);
        detail::for_each_slice_block(n_, bytes_per_row,
                                     [&](int64_t s, int64_t first, int64_t count) {
                                         float approx[detail::kScanBlock];
                                         approx_values(first, count, approx);
                                         lists[size_t(s)].offer(approx, count, first);
                                     });
        std::vector<uint64_t> keys = std::move(lists[0].keys());
        for (size_t s = 1; s < lists.size(); ++s)
            keys.insert(keys.end(), lists[s].keys().begin(), lists[s].keys().end());
        return keys;
    };
    // §4.3: a start cut from a sample holds if `want` shortlisted rows lie at or below
    // its estimate; otherwise the scan runs again without it.
    const detail::CutEstimate estimate = detail::estimate_cut(n_, want, f.margin, approx_values);
    std::vector<uint64_t> shortlisted = shortlist(estimate.start_cut);
    const bool rescanned = !detail::estimate_held(shortlisted, estimate, want);
    // An infinite start cut rules out no row beforehand, so this second scan does not depend on
    // the sample.
    if (rescanned) shortlisted = shortlist(INFINITY);

    const int64_t shortlisted_rows = int64_t(shortlisted.size());
    int64_t band_rows = 0;
    // Splits the selection in two: `in` holds rows chosen without an exact bound, `band` the keys
    // of chosen rows that needed one. The callback counts the rows it bounds for the record below.
    detail::Settled settled = detail::settle(shortlisted, want, f.margin,
                                             [&](const int32_t* ids, int64_t count, float* out) {
                                                 exact_bounds_of(ids, count, prep, out);
                                                 band_rows += count;
                                             });
    if (!settled.certified) return false;
    // Written after certification, so a query that falls back is not recorded as filtered.
    detail::thread_filter_record() = {true, rescanned, shortlisted_rows, band_rows};

    selection_of(prep, settled, with_values, rows, keys);
    return true;
}

// Writes the rows of `in` and then those of `band`, but the keys the other way round, so keys[p]
// need not belong to rows[p]; match them by the row inside the key. Neither list is sorted here.
void TavrinL2::selection_of(const QueryPrep& prep, detail::Settled& settled, bool with_values,
                            std::vector<int32_t>& rows, std::vector<uint64_t>& keys) const {
    rows = settled.in;
    for (uint64_t key : settled.band) rows.push_back(detail::key_index(key));
    if (!with_values) return;
    std::vector<float> values(settled.in.size());
    // The rows of `in` were chosen without exact bounds, so these are computed now, and skipped
    // when the caller wants no values.
    exact_bounds_of(settled.in.data(), int64_t(settled.in.size()), prep, values.data());
    // Empties settled.band, so the rows must have been read from it before this.
    keys = std::move(settled.band);
    for (size_t p = 0; p < values.size(); ++p)
        keys.push_back(detail::pair_key(values[p], settled.in[p]));
}

// Entry point of the stage: tries the filter, then the shortcut for all rows, then the plain scan.
// Without with_values, keys may come back empty or filled depending on the path taken, so a caller
// should not read them.
void TavrinL2::select_bounds(const float* query, const std::vector<float>& precomputed_norm,
                             int32_t want, bool with_values, std::vector<int32_t>& rows,
                             std::vector<uint64_t>& keys) const {
    rows.clear();
    keys.clear();
    // Clears what an earlier query on this thread left, since the early returns below record
    // nothing.
    detail::thread_filter_record() = {};
    // A negative count becomes 0 and one above n_ becomes n_: with 100 rows, 150 selects all 100.
    want = std::clamp(want, 0, n_);
    if (want == 0) return;
    QueryPrep prep;
    prepare_query(query, precomputed_norm, prep);
    // With want equal to n_ there is no row to rule out, so the filter is not tried.
    if (want < n_ && detail::filters_enabled() &&
        filtered_bound_rows(prep, want, with_values, rows, keys)) {
        return;
    }
    if (want == n_ && !with_values) {
        // Every row is selected; no bound is needed to say so.
        rows.resize(size_t(n_));
        for (int32_t i = 0; i < n_; ++i) rows[size_t(i)] = i;
        return;
    }
    // Reached when filters are off, when the filtered path gave up, or when all rows are wanted
    // with their values. Here rows[p] does match keys[p].
    keys = plain_bound_keys(prep, want);
    rows.resize(keys.size());
    for (size_t p = 0; p < keys.size(); ++p) rows[p] = detail::key_index(keys[p]);
}

}  // namespace tavrin_l2
