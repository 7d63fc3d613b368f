#include "bounds/select_bounds.hpp"

#include <algorithm>
#include <cmath>

#include "common/pair_order.hpp"
#include "common/scan.hpp"
#include "common/select.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {
namespace {

// Bytes of a row the bound stage reads: its codes and its two norms.
int64_t bound_bytes_per_row(const IndexView& index) { return int64_t(index.R) + 8; }

// Rows a gather asks for ahead of the one it copies: scattered rows miss every cache,
// and a few dozen requests in flight hide most of the wait.
constexpr int64_t kCopyAhead = 24;

// Asks for the cache lines of row i's codes and norms.
inline void prefetch_bound_row(const IndexView& index, int64_t i) {
    const int8_t* codes = index.codes + i * index.R;
    __builtin_prefetch(codes);
    __builtin_prefetch(codes + index.R - 1);
    __builtin_prefetch(index.norms + i);
    __builtin_prefetch(index.resid_norms + i);
}

// Calls score(codes, norms, resid_norms, c, done) for blocks of the rows ids[0, count),
// their codes and norms gathered into one block. A bound depends on its own row only,
// so scoring a gathered copy gives the same bits as the scan over the whole index.
template <typename Score>
void over_gathered_rows(const IndexView& index, const int32_t* ids, int64_t count, Score score) {
    const int32_t R = index.R;
    int8_t codes[kScanBlock * kMaxStage1Dim];
    float norms[kScanBlock], resid[kScanBlock];
    for (int64_t r = 0; r < std::min(kCopyAhead, count); ++r) prefetch_bound_row(index, ids[r]);
    for (int64_t done = 0; done < count; done += kScanBlock) {
        const int64_t c = std::min(kScanBlock, count - done);
        for (int64_t r = 0; r < c; ++r) {
            if (done + r + kCopyAhead < count)
                prefetch_bound_row(index, ids[done + r + kCopyAhead]);
            const int64_t i = ids[done + r];
            std::copy_n(index.codes + i * R, R, codes + r * R);
            norms[r] = index.norms[i];
            resid[r] = index.resid_norms[i];
        }
        score(codes, norms, resid, c, done);
    }
}

std::vector<uint64_t> plain_bound_keys(const IndexView& index, const QueryPrep& prep, int32_t want,
                                       const RowSet& rows) {
    const int64_t n = rows.count;
    const int32_t R = index.R;
    const kernels::KernelTable& kt = index.kernels();
    const kernels::BoundQuery bq = prep.bound_query(index);
    std::vector<uint64_t> bounds(static_cast<size_t>(n));
    // The range of the keys' upper halves, per block, sizes the selection's buckets.
    const int64_t blocks = (n + kScanBlock - 1) / kScanBlock;
    std::vector<uint32_t> block_lo(static_cast<size_t>(blocks)),
        block_hi(static_cast<size_t>(blocks));
    scan_blocks(
        n, bound_bytes_per_row(index),
        [&](int64_t first, int64_t count, float* out) {
            if (rows.contiguous())
                kt.lower_bounds(index.codes + first * R, index.norms + first,
                                index.resid_norms + first, count, bq, out);
            else
                exact_bounds_of(index, prep, rows.rows_at(first), count, out);
        },
        [&](int64_t first, int64_t count, const float* values) {
            uint32_t lo = UINT32_MAX, hi = 0;
            for (int64_t r = 0; r < count; ++r) {
                const uint64_t key = pair_key(values[r], rows.row(first + r));
                bounds[size_t(first + r)] = key;
                lo = std::min(lo, uint32_t(key >> 32));
                hi = std::max(hi, uint32_t(key >> 32));
            }
            block_lo[size_t(first / kScanBlock)] = lo;
            block_hi[size_t(first / kScanBlock)] = hi;
        });
    const uint32_t lo = blocks ? *std::min_element(block_lo.begin(), block_lo.end()) : 0;
    const uint32_t hi = blocks ? *std::max_element(block_hi.begin(), block_hi.end()) : 0;
    return smallest_keys(bounds.data(), n, want, lo, hi);
}

// Every slice's shortlist of the query's approximate bounds, concatenated; with
// kept_start_cut, whether every list kept start_cut as its cut to the end.
std::vector<uint64_t> shortlist_rows(const IndexView& index, const QueryPrep& prep,
                                     const BoundFilter& f, const RowSet& rows, int32_t want,
                                     float start_cut, bool* kept_start_cut = nullptr) {
    const bool in_order = reads_in_order(rows, index.n);
    const Slices slices =
        Slices::for_team(in_order ? index.n : rows.count, bound_bytes_per_row(index));
    std::vector<Shortlist> lists;
    lists.reserve(size_t(slices.count));
    for (int64_t s = 0; s < slices.count; ++s)
        lists.emplace_back(want, f.margin, start_cut, slices.per_slice);
    for_each_slice_block(slices, [&](int64_t s, int64_t first, int64_t count) {
        float approx[kScanBlock];
        if (!in_order) {
            approx_bounds_at(index, prep, f, rows, first, count, approx);
            lists[size_t(s)].offer(approx, count, first, rows.rows_at(first));
            return;
        }
        // Blocks of the index's rows: the set's rows among them are offered, their
        // mask bytes read only for the rows under the cut (a dense set, such as every
        // row but the deleted ones, leaves out a row of most blocks).
        approx_bounds_of(index, prep, f, first, count, approx);
        lists[size_t(s)].offer_kept(approx, count, first, rows.mask + first);
    });
    if (kept_start_cut)
        *kept_start_cut = std::all_of(lists.begin(), lists.end(),
                                      [&](const Shortlist& l) { return l.cut() == start_cut; });
    return concat_keys(slices.count, [&](int64_t s) -> const std::vector<uint64_t>& {
        return lists[size_t(s)].keys();
    });
}

// The filtered bound stage; false when its margins cannot certify the selection.
bool filtered_selection(const IndexView& index, const QueryPrep& prep, const RowSet& rows,
                        int32_t want, bool with_values, Selection& out) {
    Shortlisted s;
    if (!shortlist_query(index, prep, rows, want, s)) return false;
    int64_t band_rows = 0;
    if (settle_query(index, prep, s.filter, s.keys, {}, want, with_values, out, band_rows) !=
        SettleOutcome::selected)
        return false;
    index.record({true, s.rescanned, s.shortlisted, band_rows, 0});
    return true;
}

}  // namespace

bool reads_in_order(const RowSet& rows, int64_t n) {
    return rows.listed && rows.mask && 4 * rows.count >= n;
}

// The approximate bounds of the rows at positions first .. first + count - 1.
void approx_bounds_at(const IndexView& index, const QueryPrep& prep, const BoundFilter& f,
                      const RowSet& rows, int64_t first, int64_t count, float* out) {
    if (rows.contiguous()) return approx_bounds_of(index, prep, f, first, count, out);
    const kernels::ApproxBoundQuery aq{index.R,        f.weights,         f.step,
                                       prep.q_norm_sq, prep.q_resid_norm, prep.q_quant_err};
    const kernels::KernelTable& kt = index.kernels();
    const int32_t* ids = rows.rows_at(first);
    const auto gathered = [&](const int32_t* slots, int64_t c, float* to) {
        over_gathered_rows(
            index, slots, c,
            [&](const int8_t* codes, const float* norms, const float* resid, int64_t got,
                int64_t done) { kt.approx_bounds(codes, norms, resid, got, aq, to + done); });
    };
    // Slots listed in whole runs (a partitioned index's lists) are read where they lie;
    // scattered slots (allowed rows) are gathered, all of a block in one go.
    constexpr int64_t kShortestRun = 16;
    if (count < kShortestRun || ids[count - 1] - ids[0] >= 2 * count)
        return gathered(ids, count, out);
    for (int64_t p = 0; p < count;) {
        int64_t end = p + 1;
        while (end < count && ids[end] == ids[end - 1] + 1) ++end;
        if (end - p >= kShortestRun)
            approx_bounds_of(index, prep, f, ids[p], end - p, out + p);
        else
            gathered(ids + p, end - p, out + p);
        p = end;
    }
}

bool shortlist_query(const IndexView& index, const QueryPrep& prep, const RowSet& rows,
                     int32_t want, Shortlisted& out) {
    out.filter = bound_filter_of(index, prep);
    if (!out.filter.usable) return false;
    const BoundFilter& f = out.filter;
    // §4.3: a start cut from a sample holds if `want` shortlisted rows lie at or below
    // its estimate; otherwise the scan runs again without it.
    const CutEstimate estimate =
        estimate_cut(rows.count, want, f.margin, [&](int64_t first, int64_t count, float* approx) {
            approx_bounds_at(index, prep, f, rows, first, count, approx);
        });
    bool kept_start_cut = false;
    out.keys = shortlist_rows(index, prep, f, rows, want, estimate.start_cut, &kept_start_cut);
    out.rescanned = !estimate_held(out.keys, estimate, want);
    if (out.rescanned) out.keys = shortlist_rows(index, prep, f, rows, want, INFINITY);
    out.start_cut = estimate.start_cut;
    out.whole_cut = !out.rescanned && kept_start_cut && estimate.start_cut < INFINITY;
    out.shortlisted = int64_t(out.keys.size());
    out.want = want;
    return true;
}

void exact_bounds_of(const IndexView& index, const QueryPrep& prep, const int32_t* ids,
                     int64_t count, float* out) {
    const kernels::KernelTable& kt = index.kernels();
    const kernels::BoundQuery bq = prep.bound_query(index);
    over_gathered_rows(
        index, ids, count,
        [&](const int8_t* codes, const float* norms, const float* resid, int64_t c, int64_t done) {
            kt.lower_bounds(codes, norms, resid, c, bq, out + done);
        });
}

BoundFilter bound_filter_of(const IndexView& index, const QueryPrep& prep) {
    return make_bound_filter({index.R, index.scales, prep.qproj, prep.q_norm_sq, prep.q_resid_norm,
                              prep.q_quant_err, index.max_norm, index.max_resid_norm});
}

void approx_bounds_of(const IndexView& index, const QueryPrep& prep, const BoundFilter& f,
                      int64_t first, int64_t count, float* out) {
    const int32_t R = index.R;
    const kernels::ApproxBoundQuery aq{
        R, f.weights, f.step, prep.q_norm_sq, prep.q_resid_norm, prep.q_quant_err};
    index.kernels().approx_bounds(index.codes + first * R, index.norms + first,
                                  index.resid_norms + first, count, aq, out);
}

SettleOutcome settle_query(const IndexView& index, const QueryPrep& prep, const BoundFilter& f,
                           std::vector<uint64_t>& shortlisted, const CutEstimate& estimate,
                           int32_t want, bool with_values, Selection& out, int64_t& band_rows) {
    if (!estimate_held(shortlisted, estimate, want)) return SettleOutcome::start_cut_missed;
    Settled settled =
        settle(shortlisted, want, f.margin, [&](const int32_t* ids, int64_t count, float* values) {
            exact_bounds_of(index, prep, ids, count, values);
            band_rows += count;
        });
    if (!settled.certified) return SettleOutcome::uncertified;
    out.rows = settled.in;
    for (uint64_t key : settled.band) out.rows.push_back(key_index(key));
    out.keys.clear();
    if (!with_values) {
        // Approximate bounds for the rows certainly in, exact ones for the band: each
        // within the filter's margin of the exact bound.
        out.walk = std::move(settled.in_approx);
        out.walk.insert(out.walk.end(), settled.band.begin(), settled.band.end());
        out.walk_margin = f.margin;
        return SettleOutcome::selected;
    }
    // Rows certainly selected were never given their exact bound; a caller that ranks
    // by bounds needs it.
    std::vector<float> values(settled.in.size());
    exact_bounds_of(index, prep, settled.in.data(), int64_t(settled.in.size()), values.data());
    out.keys = std::move(settled.band);
    for (size_t p = 0; p < values.size(); ++p)
        out.keys.push_back(pair_key(values[p], settled.in[p]));
    return SettleOutcome::selected;
}

Selection select_bounds(const IndexView& index, const QueryPrep& prep, int32_t want,
                        bool with_values, const RowSet& rows) {
    Selection out;
    index.record({});
    const int64_t n = rows.count;
    want = int32_t(std::clamp<int64_t>(want, 0, n));
    if (want == 0) return out;
    if (want < n && index.filters && filtered_selection(index, prep, rows, want, with_values, out))
        return out;
    if (want == n && !with_values) {
        // Every row is selected; no bound is needed to say so.
        out.rows.resize(size_t(n));
        for (int64_t p = 0; p < n; ++p) out.rows[size_t(p)] = rows.row(p);
        return out;
    }
    out.keys = plain_bound_keys(index, prep, want, rows);
    out.rows.resize(out.keys.size());
    for (size_t p = 0; p < out.keys.size(); ++p) out.rows[p] = key_index(out.keys[p]);
    if (!with_values) {
        out.walk = std::move(out.keys);
        out.keys.clear();
        out.walk_margin = 0.0;
    }
    return out;
}

int32_t sorted_bounds(const IndexView& index, const float* query, int32_t k1, const RowSet& rows,
                      float* bounds, int32_t* ids) {
    if (k1 <= 0) return 0;
    const QueryPrep prep = prepare_query(index, query, nullptr);
    Selection selection =
        select_bounds(index, prep, int32_t(std::min<int64_t>(k1, rows.count)), true, rows);
    std::vector<uint64_t>& keys = selection.keys;
    const int64_t count = int64_t(keys.size());
    sort_smallest(keys.data(), keys.data() + count, count);
    for (int64_t p = 0; p < count; ++p) {
        bounds[p] = key_value(keys[size_t(p)]);
        ids[p] = key_index(keys[size_t(p)]);
    }
    return int32_t(count);
}

}  // namespace tavrin_l2::detail
