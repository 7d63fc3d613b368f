// The bound stage of the bounded search: which rows have the smallest lower bounds.
//
// The filtered path scores every row by an integer dot of its codes with per-query
// weights (filters.hpp), keeps shortlists (one per slice of the rows) and settles
// them, computing the exact bound only for the rows near the cut. The plain path
// computes every bound. Both select exactly the same rows. The batch runs the same
// sequence with its own shared pass in place of the per-query scan (batch.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "bounds/filters.hpp"
#include "bounds/query_prep.hpp"
#include "bounds/shortlist.hpp"
#include "common/index_view.hpp"
#include "common/row_set.hpp"

namespace tavrin_l2::detail {

// The rows a bound stage selected, in no particular order; `keys` holds their exact
// (bound, row) keys when the caller asked for them. Without values, `walk` holds a
// (value, row) key for every selected row whose value is its exact lower bound up to
// walk_margin (the early stop's order, walk.hpp); walk_margin < 0 when there is none.
struct Selection {
    std::vector<int32_t> rows;
    std::vector<uint64_t> keys;
    std::vector<uint64_t> walk;
    double walk_margin = -1.0;
};

// The query's bound filter, and the approximate bounds it gives rows first ..
// first + count - 1.
BoundFilter bound_filter_of(const IndexView& index, const QueryPrep& prep);
void approx_bounds_of(const IndexView& index, const QueryPrep& prep, const BoundFilter& f,
                      int64_t first, int64_t count, float* out);
// The same for the rows at positions first .. first + count - 1 of `rows`.
void approx_bounds_at(const IndexView& index, const QueryPrep& prep, const BoundFilter& f,
                      const RowSet& rows, int64_t first, int64_t count, float* out);

// The exact lower bounds of rows ids[0, count).
void exact_bounds_of(const IndexView& index, const QueryPrep& prep, const int32_t* ids,
                     int64_t count, float* out);

// One query's shortlisted (approximate bound, row) keys, from every slice, ready to
// settle (docs/exactness.md §4.1, §4.3): every row left out has an approximate bound
// more than twice the filter's margin above the want-th smallest kept.
struct Shortlisted {
    int64_t want = -1;  // how many smallest bounds the keys hold; -1 before a shortlist
    BoundFilter filter;
    std::vector<uint64_t> keys;
    bool rescanned = false;  // the sampled start cut missed and the rows were scanned again
    int64_t shortlisted = 0;
    // Whether the keys are exactly the rows with an approximate bound at most
    // start_cut, which hold the `want` smallest exact keys (§4.3, §8.7).
    bool whole_cut = false;
    float start_cut = INFINITY;
};
// Whether a pass over the bounds of a listed set reads every row of the index in
// order and keeps the set's (a quarter of the rows or more, listed from a mask): a
// scattered row's codes cost about four times what streaming them does.
bool reads_in_order(const RowSet& rows, int64_t n);

// False when the filter cannot certify (the search takes its plain path).
bool shortlist_query(const IndexView& index, const QueryPrep& prep, const RowSet& rows,
                     int32_t want, Shortlisted& out);

enum class SettleOutcome {
    selected,
    start_cut_missed,  // the shortlists began with a sampled cut that was too low
    uncertified,       // the margins did not add up: take the plain path
};

// One query's shortlisted (approximate bound, row) keys, from every slice, to its
// selection of the `want` smallest exact keys (docs/exactness.md §4). `estimate` is
// the start cut the shortlists began with ({} for none). band_rows counts the rows
// whose exact bound settling needed.
SettleOutcome settle_query(const IndexView& index, const QueryPrep& prep, const BoundFilter& f,
                           std::vector<uint64_t>& shortlisted, const CutEstimate& estimate,
                           int32_t want, bool with_values, Selection& out, int64_t& band_rows);

// The rows of `rows` with the `want` smallest (lower bound, index) keys for the query
// prepared as `prep`; with_values also gives their exact keys.
Selection select_bounds(const IndexView& index, const QueryPrep& prep, int32_t want,
                        bool with_values, const RowSet& rows);

// The min(k1, rows.count) smallest (bound, row) pairs, ascending in pair order, written
// to bounds[0 ..] and ids[0 ..]; returns how many.
int32_t sorted_bounds(const IndexView& index, const float* query, int32_t k1, const RowSet& rows,
                      float* bounds, int32_t* ids);

}  // namespace tavrin_l2::detail
