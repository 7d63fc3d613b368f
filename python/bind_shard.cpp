// A shard's side of the sharded search, as methods of TavrinL2: the calls a
// coordinator sends to every shard (docs/distributed.md has the protocols, and the
// names the coordinator reads each answer's arrays by). They are added to the class
// that bind_index.cpp registered, once it is on the module, so the index's own file
// keeps to building and searching.
//
// Each runs without the interpreter lock, under a SearchLease, as the batch searches
// do (index_object.hpp).
#include <algorithm>
#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "allowed_rows.hpp"
#include "call_options.hpp"
#include "index_object.hpp"
#include "physical_memory.hpp"
#include "tavrin_l2/shard.hpp"
#include "tavrin_l2/tavrin_l2.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {

// The methods share one path: check the shapes, take the lease, turn `allowed` into a mask,
// estimate the memory, then run a shard:: function on raw pointers with the interpreter lock
// released. Python objects are handled before and after that block, not inside it. A method added
// here has to keep that order.
void bind_shard_protocol(py::module_& m) {
    // The lookup raises AttributeError if the class isn't on the module yet, so
    // bind_shard_protocol must run after the class is registered. reinterpret_borrow adds a
    // reference but doesn't check that the attribute really is the class for Index.
    auto index = py::reinterpret_borrow<py::class_<Index>>(m.attr("TavrinL2"));
    index
        .def(
            "smallest_bounds_batch",
            [](const Index& self, const QueryArray& queries, int32_t k1,
               const py::object& allowed) {
                check_queries(self, queries);
                // Taken before rows_of, so the mask, the width and the search all refer to the
                // same rows.
                SearchLease lease(self.usage);
                const auto mask = allowed_mask(allowed, rows_of(self));
                const py::ssize_t nq = queries.shape(0);
                // The mask is an input to the width, so it has to exist first. The search below is
                // given k1 and not this width, so the two must agree on the row length. Without
                // `allowed`, k1 = 100 on 40 rows gives 40 columns, not 100 padded ones.
                const py::ssize_t width = shard::bounds_width(self.core, k1, mask_data(mask));
                // Eight bytes for each pair, a float32 bound and an int32 row, multiplied in
                // double to rule out integer overflow and tested before the arrays are allocated.
                refuse_beyond_memory(double(nq) * double(width) * 8.0);
                py::array_t<float> bounds({nq, width});
                py::array_t<int32_t> ids({nq, width});
                float* b = bounds.mutable_data();
                int32_t* i = ids.mutable_data();
                {
                    py::gil_scoped_release unlocked;
                    shard::smallest_bounds_batch(self.core, queries.data(), nq, k1, b, i,
                                                 mask_data(mask));
                }
                return py::make_tuple(bounds, ids);
            },
            py::arg("queries"), py::arg("k1"), py::kw_only(), py::arg("allowed") = py::none(),
            "The bound stage alone for every row of a (nq, dim) array: (bounds, ids), "
            "(nq, min(k1, n)) float32 and int32, each row the smallest (lower bound, row) "
            "pairs in ascending pair order.")
        .def(
            "rerank_batch",
            [](const Index& self, const QueryArray& queries, const RowArray& candidates,
               const RowArray& counts, int32_t k) {
                check_queries(self, queries);
                const py::ssize_t nq = queries.shape(0);
                // The dimension counts are tested before the shapes, since asking for a missing
                // axis throws a different error. The candidates' width is free, but there must be
                // one row of them and one count for each query.
                if (candidates.ndim() != 2 || candidates.shape(0) != nq || counts.ndim() != 1 ||
                    counts.shape(0) != nq) {
                    throw py::value_error(
                        "candidates must be (nq, width) and counts (nq,) for nq queries");
                }
                // There is no mask here: the caller names the rows to rank, so any restriction has
                // to be in the candidates already.
                SearchLease lease(self.usage);
                // Follows k alone and isn't capped by the candidates: with k = 10 and a count of
                // 3, the row holds three answers and seven pads. A negative k gives zero columns.
                const py::ssize_t width = std::max(k, 0);
                refuse_beyond_memory(double(nq) * double(width) * 8.0);
                py::array_t<int32_t> ids({nq, width});
                py::array_t<float> dists({nq, width});
                int32_t* i = ids.mutable_data();
                float* d = dists.mutable_data();
                {
                    py::gil_scoped_release unlocked;
                    // candidates.shape(1) is the step from one query's candidates to the next,
                    // while counts says how many of them are real. An exception for a bad row
                    // leaves through the unlocked block, whose end takes the lock back before
                    // pybind11 turns it into a Python error.
                    shard::rerank(self.core, queries.data(), nq, candidates.data(),
                                  candidates.shape(1), counts.data(), k, i, d);
                }
                return py::make_tuple(ids, dists);
            },
            py::arg("queries"), py::arg("candidates"), py::arg("counts"), py::arg("k"),
            "Exact re-rank of the first counts[q] rows of candidates[q] for each query: "
            "(ids, distances), (nq, k), the nearest in pair order, padded with -1 and +inf. "
            "A row outside the index raises IndexError.")
        .def(
            "rerank_all_batch",
            [](const Index& self, const QueryArray& queries, int32_t k1, int32_t k,
               const py::object& allowed) {
                check_queries(self, queries);
                SearchLease lease(self.usage);
                const auto mask = allowed_mask(allowed, rows_of(self));
                const py::ssize_t nq = queries.shape(0);
                const py::ssize_t width = shard::bounds_width(self.core, k1, mask_data(mask));
                // Twice the per-candidate figure of smallest_bounds_batch, since a candidate can
                // leave a record as well as its bound. How many do so is known only after the
                // pass, so the estimate covers every candidate.
                refuse_beyond_memory(double(nq) * double(width) * 16.0);
                py::array_t<float> bounds({nq, width});
                float* b = bounds.mutable_data();
                // Declared outside the block so that it survives it. The bounds have a known shape
                // and go straight into a NumPy array; the records don't, and are wrapped
                // afterwards.
                shard::Records rec;
                {
                    py::gil_scoped_release unlocked;
                    // With k = 2 and distances 9, 4, 12, 7 in bound order, the records are
                    // positions 0, 1 and 3: 12 already has two nearer rows before it, while 7 has
                    // just one.
                    rec =
                        shard::rerank_all(self.core, queries.data(), nq, k1, k, b, mask_data(mask));
                }
                // Each array is as long as its own vector, because offsets has one entry more than
                // there are queries and the others have one per record. Offsets 0, 3, 5 give query
                // 1 the records 3 and 4.
                const auto out = [](const auto& v) {
                    return array_of(v, {static_cast<py::ssize_t>(v.size())});
                };
                return py::make_tuple(bounds, out(rec.offsets), out(rec.positions), out(rec.ids),
                                      out(rec.dists));
            },
            py::arg("queries"), py::arg("k1"), py::arg("k"), py::kw_only(),
            py::arg("allowed") = py::none(),
            "Both stages in one pass: (bounds, offsets, positions, ids, distances). bounds "
            "is smallest_bounds_batch's; the records of query q, at offsets[q] to "
            "offsets[q+1], are the candidates that rank among the k nearest of those "
            "before them in bound order (position in the list, row, exact distance).")
        .def(
            "answers_batch",
            [](const Index& self, const QueryArray& queries, int32_t k1, int32_t k,
               const py::object& allowed, bool through_bounds, bool filters, bool walk,
               const py::object& stats) {
                check_queries(self, queries);
                const CallOptions call(filters, walk, stats);
                SearchLease lease(self.usage);
                const auto mask = allowed_mask(allowed, rows_of(self));
                const py::ssize_t nq = queries.shape(0);
                // The answer's width is known in advance to be at most min(k, k1), so k = 10 with
                // k1 = 4 counts four cells a query. The clamp to 0 keeps a negative argument from
                // making the estimate negative.
                refuse_beyond_memory(double(nq) * double(std::max(0, std::min(k, k1))) * 24.0);
                shard::Answers a;
                {
                    py::gil_scoped_release unlocked;
                    a = shard::answers(self.core, queries.data(), nq, k1, k, mask_data(mask),
                                       through_bounds, call.options());
                }
                // Runs once the interpreter lock is held again, and not at all if the search
                // throws.
                call.report();
                // The widths are read from the result, since the number of points per query is
                // settled by the search and isn't known to this method beforehand.
                const py::ssize_t m = a.width, p = a.points, l = a.lower_points;
                // The tuple carries no names, so its order is the contract with the caller.
                // Distances and bounds have the same shape, and swapping them would raise no
                // error. floors has one value per query and so a single dimension.
                return py::make_tuple(
                    array_of(a.ids, {nq, m}), array_of(a.dists, {nq, m}),
                    array_of(a.bounds, {nq, m}), array_of(a.point_bounds, {nq, p}),
                    array_of(a.point_counts, {nq, p}), array_of(a.lower_bounds, {nq, l}),
                    array_of(a.lower_counts, {nq, l}), array_of(a.floors, {nq}));
            },
            py::arg("queries"), py::arg("k1"), py::arg("k"), py::kw_only(),
            py::arg("allowed") = py::none(), py::arg("through_bounds") = true,
            py::arg("_filters") = true, py::arg("_walk") = true, py::arg("_stats") = py::none(),
            "A shard's answer to a bounded search with the given k1, with what certifies "
            "it: (ids, distances, bounds, point_bounds, point_counts, lower_bounds, "
            "lower_counts, floors). ids and distances "
            "(nq, min(k, k1)) are the nearest rows of a set holding the k1 candidates; "
            "bounds are their lower bounds. Row q of the points says that every row whose "
            "lower bound is at most "
            "point_bounds[q, c] is among point_counts[q, c] rows (unused: NaN and "
            "2**31 - 1; none when the query's re-rank could not walk in bound order). "
            "Row q of the lower points says that at least lower_counts[q, c] rows have a "
            "lower bound below lower_bounds[q, c] (unused: NaN and 0), and every row "
            "outside the set has a lower bound of at least floors[q] (+inf: the set is "
            "every row, and the answer the nearest of them all, found through the bounds "
            "unless through_bounds is False).");
}

}  // namespace tavrin_l2::python
