#include "search/bounded_search.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "common/pair_order.hpp"
#include "common/select.hpp"
#include "search/distances.hpp"
#include "search/through_bounds.hpp"
#include "search/walk.hpp"

namespace tavrin_l2::detail {
namespace {

int32_t saturate_to_int32(double t) {
    if (std::isnan(t)) return 0;
    if (t >= double(INT32_MAX)) return INT32_MAX;
    if (t <= double(INT32_MIN)) return INT32_MIN;
    return int32_t(t);  // truncates toward zero
}

// The m nearest of the given rows by exact distance, ascending.
std::vector<uint64_t> nearest_of_rows(const IndexView& index, const float* query,
                                      const std::vector<int32_t>& rows, int32_t m) {
    std::vector<uint64_t> reranked = distance_keys(index, query, rows);
    return sorted_front(reranked.data(), int64_t(reranked.size()), m);
}

}  // namespace

int32_t candidate_count(int32_t n, double k1_fraction, int32_t k1_min) {
    const int32_t t = saturate_to_int32(double(n) * k1_fraction);
    int32_t k1 = std::max(k1_min, t);
    if (k1 > n) k1 = n;
    return std::max(k1, 0);
}

int32_t candidates_of(const IndexView& index) {
    return candidate_count(index.n, index.config.k1_fraction, index.config.k1_min);
}

std::vector<uint64_t> bounded_keys(const IndexView& index, const float* query,
                                   const float* precomputed_norm, int32_t k, const RowSet& rows,
                                   SearchResult& res, const ShardRequest* shard) {
    const int32_t n = int32_t(rows.count);
    res.bound_pairs = n;
    const int32_t k1 = shard ? std::clamp(shard->k1, 0, n)
                             : candidate_count(n, index.config.k1_fraction, index.config.k1_min);
    res.k1 = k1;
    const int32_t m = std::max(0, std::min(k, k1));
    const bool postfilter = index.config.postfilter;
    if (postfilter) res.k3 = k1;
    if (m == 0) return {};  // with the re-rank too: it could not change what is returned
    // The re-rank needs the k1 candidates, not their bounds; without it the m best
    // bounds are the m best of the candidates.
    // Nearest neighbours far closer than most rows are found through the bounds alone,
    // without selecting all k1 candidates (docs/exactness.md §8.6); a shard's count
    // points need the candidates' keys.
    // The query is prepared once; the search through the bounds and the shortlist of
    // the candidates share it, and a shortlist of the k1 smallest bounds made for the
    // first serves the second when that one missed.
    const QueryPrep prep = prepare_query(index, query, precomputed_norm);
    Shortlisted s;
    if (postfilter && !precomputed_norm && !shard) {
        if (auto keys = exact_keys_by_bounds(index, query, prep, m, rows, k1, &s)) return *keys;
    }
    CountPoints* points = shard ? shard->points : nullptr;
    if (postfilter && k1 < n && index.filters && index.walk) {
        if (s.want == k1 || shortlist_query(index, prep, rows, k1, s)) {
            index.record({true, s.rescanned, s.shortlisted, 0, 0});
            // The shortlists already began again without the sampled cut when it missed.
            if (auto answer = answer_from_shortlist(index, query, prep, s.filter, s.keys, {},
                                                    s.start_cut, s.whole_cut, k1, m, points))
                return *answer;
        }
    }
    Selection selection = select_bounds(index, prep, postfilter ? k1 : m, !postfilter, rows);
    return best_of_selection(index, query, prep, selection, m, points,
                             shard && k1 >= n ? int64_t(n) : -1);
}

std::optional<std::vector<uint64_t>> answer_from_shortlist(
    const IndexView& index, const float* query, const QueryPrep& prep, const BoundFilter& filter,
    std::vector<uint64_t>& keys, const CutEstimate& estimate, float start_cut, bool whole_cut,
    int32_t k1, int32_t m, CountPoints* points) {
    const bool postfilter = index.config.postfilter;
    if (whole_cut && postfilter) {
        // The start-cut set's nearest rows, without the settle, when a count shows
        // they lie among the candidates (docs/exactness.md §8.7); a shard leaves the
        // count to its coordinator (docs/distributed.md).
        auto answer =
            nearest_of_superset(index, query, prep, keys, filter.margin, start_cut, m, k1, points);
        if (answer &&
            (points || within_candidates(index, prep, *answer, keys, filter.margin, start_cut, k1)))
            return answer;
    }
    Selection selection;
    int64_t band_rows = 0;
    if (settle_query(index, prep, filter, keys, estimate, k1, !postfilter, selection, band_rows) !=
        SettleOutcome::selected)
        return {};
    index.record_settled(band_rows);
    return best_of_selection(index, query, prep, selection, m, points);
}

std::vector<uint64_t> best_of_selection(const IndexView& index, const float* query,
                                        const QueryPrep& prep, Selection& selection, int32_t m,
                                        CountPoints* points, int64_t every_row) {
    if (points) *points = every_row >= 0 ? every_row_point(every_row) : CountPoints{};
    if (!index.config.postfilter)
        return sorted_front(selection.keys.data(), int64_t(selection.keys.size()), m);
    if (selection.walk_margin >= 0.0 && index.walk) {
        const WalkMargin margin = walk_margin(index, query, prep, selection.walk_margin);
        if (margin.usable) {
            int64_t walked = 0;
            std::vector<uint64_t> answer =
                walk_nearest(index, query, selection.walk, margin, m, walked);
            index.record_walked(walked);
            if (points) {
                // Keys past the walk's last cut are rows farther than the answer's: the
                // points need not tell them apart.
                const float limit = int64_t(answer.size()) == m
                                        ? margin.cut_for(key_value(answer.back()))
                                        : INFINITY;
                *points = count_points(selection.walk, selection.walk_margin, limit, every_row);
            }
            return answer;
        }
    }
    index.record_walked(int64_t(selection.rows.size()));
    return nearest_of_rows(index, query, selection.rows, m);
}

std::optional<std::vector<uint64_t>> nearest_of_superset(
    const IndexView& index, const float* query, const QueryPrep& prep, std::vector<uint64_t>& keys,
    double key_margin, float outside_above, int32_t m, int32_t k1, CountPoints* points) {
    if (!index.walk) return {};
    const WalkMargin margin = walk_margin(index, query, prep, key_margin);
    if (!margin.usable) return {};
    int64_t walked = 0;
    std::vector<uint64_t> answer =
        walk_nearest(index, query, keys, margin, m, walked, k1, key_margin);
    index.record_walked(walked);
    if (points) {
        // A point says how many keys lie below its value, which counts every row only
        // up to outside_above: past it lie rows the keys do not hold.
        float limit =
            int64_t(answer.size()) == m ? margin.cut_for(key_value(answer.back())) : INFINITY;
        if (!(limit < outside_above)) limit = std::nextafter(outside_above, -INFINITY);
        *points = count_points(keys, key_margin, limit, -1);
    }
    return answer;
}

bool within_candidates(const IndexView& index, const QueryPrep& prep,
                       const std::vector<uint64_t>& answer, const std::vector<uint64_t>& keys,
                       double key_margin, float outside_above, int32_t k1) {
    std::vector<int32_t> rows(answer.size());
    for (size_t p = 0; p < answer.size(); ++p) rows[p] = key_index(answer[p]);
    std::vector<float> bounds(answer.size());
    exact_bounds_of(index, prep, rows.data(), int64_t(rows.size()), bounds.data());
    float tau = -INFINITY;
    for (float b : bounds) tau = b > tau || std::isnan(b) ? b : tau;
    if (std::isnan(tau)) return false;
    // A row with an exact bound at most tau has a key at most tau + margin, at most
    // `top`; every row outside the keys has one above outside_above, so above `top`.
    // Those rows then all lie among the k1 smallest pairs, as does the answer.
    const double top = std::nextafter(double(tau) + key_margin, double(INFINITY));
    if (!(top <= double(outside_above))) return false;
    int64_t under = 0;
    for (uint64_t key : keys) under += double(key_value(key)) <= top;
    return under <= k1;
}

}  // namespace tavrin_l2::detail
