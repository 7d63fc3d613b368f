// Python classes SearchResult and TavrinL2: building and searching. Config is bound in
// bind_config.cpp, and a shard's side of the sharded search, as further methods of
// TavrinL2, in bind_shard.cpp; the Python object behind TavrinL2 is index_object.hpp's.
//
// The binding converts and checks; the core does the work. Four things here are not
// plain wrapping:
//  - numpy is touched only by the array casters and the database conversion, at call
//    time, so importing the module never imports numpy;
//  - a database of another dtype goes through numpy's unsafe cast to uint8, which
//    wraps and truncates without a word, so a cast that changed values warns;
//  - the core index borrows its database, so the Python object keeps the object that
//    owns those bytes alive for as long as the core may read them;
//  - the batch methods (and the build with given steps) run without the interpreter
//    lock, so a build from another thread could free the arrays and the database
//    under a running search: the two are refused when they would overlap, and so are
//    two builds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "allowed_rows.hpp"
#include "call_options.hpp"
#include "database_intake.hpp"
#include "index_object.hpp"
#include "physical_memory.hpp"
#include "range_arguments.hpp"
#include "tavrin_l2/tavrin_l2.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {
namespace {

constexpr const char* kRawTooSmall = "raw buffer too small for n*dim";
constexpr const char* kRawWrongDim = "dim must equal the index's configured dim";

// Swaps in the new owner before the core records the new pointer. The previous owner
// is released only when this returns (or throws), after the core has already
// dropped its pointer into that memory: a bytes subclass whose finaliser searched
// this index would otherwise read freed memory. Without the interpreter lock
// (`release`) the core build runs while other threads go on, so they can be refused.
void build_core(Index& self, py::object owner, const uint8_t* data, int32_t n,
                const float* steps = nullptr, bool release = false) {
    // Outlives the lease: a finaliser of the previous owner may search this index.
    py::object previous;
    BuildLease lease(self.usage);
    previous = std::exchange(self.database, std::move(owner));
    if (!release) {
        self.core.build(data, n);
        return;
    }
    py::gil_scoped_release unlocked;
    self.core.build_with_steps(data, n, steps);
}

// Answers of many queries: (ids, distances) as (nq, k) int32 and float32 arrays.
template <typename Search>
py::tuple search_many(const Index& self, const QueryArray& queries,
                      std::optional<int32_t> k_or_none, const py::object& allowed,
                      const CallOptions& call, Search search) {
    check_queries(self, queries);
    const int32_t k = k_or_none.value_or(self.core.config().k);
    const py::ssize_t nq = queries.shape(0);
    const py::ssize_t width = k > 0 ? k : 0;
    refuse_beyond_memory(double(nq) * double(width) * 8.0);
    py::array_t<int32_t> ids({nq, width});
    py::array_t<float> dists({nq, width});
    SearchLease lease(self.usage);
    const auto mask = allowed_mask(allowed, rows_of(self));
    if (width > 0) {
        int32_t* id_out = ids.mutable_data();
        float* dist_out = dists.mutable_data();
        py::gil_scoped_release unlocked;
        (self.core.*search)(queries.data(), nq, k, id_out, dist_out, mask_data(mask),
                            call.options());
    }
    call.report();
    return py::make_tuple(ids, dists);
}

RangeResults search_ranges(const Index& self, const float* queries, py::ssize_t nq,
                           const py::object& radius_sq, const py::object& allowed,
                           std::optional<int64_t> max_results, const char* who, bool warn,
                           const CallOptions& call = CallOptions(true, true, py::none())) {
    return range_batch(self, rows_of(self), queries, nq, radius_sq, allowed, max_results, who, warn,
                       call);
}

void bind_search_result(py::module_& m) {
    // No py::init: results only come out of a search.
    py::class_<SearchResult>(m, "SearchResult")
        .def_property_readonly("indices",
                               // A fresh list each time, so editing it cannot reach the result.
                               [](const SearchResult& r) { return py::cast(r.indices); })
        .def_readonly("k1", &SearchResult::k1)
        .def_readonly("k3", &SearchResult::k3)
        .def_readonly("latency_ms", &SearchResult::latency_ms)
        .def_readonly("bound_pairs", &SearchResult::bound_pairs)
        .def_readonly("bound_violations", &SearchResult::bound_violations);
}

void bind_tavrin_l2(py::module_& m) {
    py::class_<Index>(m, "TavrinL2")
        .def(py::init<const Config&>())
        .def(
            "build",
            [](Index& self, const py::bytes& raw, int32_t n, int32_t dim) {
                char* storage = nullptr;
                Py_ssize_t length = 0;
                if (PyBytes_AsStringAndSize(raw.ptr(), &storage, &length) != 0) {
                    throw py::error_already_set();
                }
                // Unsigned comparison: a negative product becomes huge and fails.
                const int64_t needed = static_cast<int64_t>(n) * static_cast<int64_t>(dim);
                if (static_cast<uint64_t>(length) < static_cast<uint64_t>(needed)) {
                    throw std::runtime_error(kRawTooSmall);
                }
                // The core reads rows of its configured dim, so a different dim would
                // let it run past the end of the buffer that was just checked.
                if (dim != self.core.dim()) {
                    throw std::runtime_error(kRawWrongDim);
                }
                build_core(self, raw, reinterpret_cast<const uint8_t*>(storage), n);
            },
            py::arg("raw"), py::arg("n"), py::arg("dim"))
        .def(
            "build_numpy",
            [](Index& self, const py::object& arr) -> int32_t {
                // The row count must fit the core's int32 and the row width must be the
                // one the core will read.
                const Database db = database_rows(arr, "build_numpy", self.core.dim());
                warn_about_cast(db);
                const auto n = static_cast<int32_t>(db.rows.shape(0));
                build_core(self, db.rows, db.rows.data(), n);
                return n;
            },
            py::arg("arr"),
            "Build from a 2-D (n, dim) array; returns n. A C-contiguous uint8 array is "
            "borrowed, not copied: do not modify it after the build. The build turns the rows "
            "into the codes of the bound stage, while the exact distances are read from the "
            "array at search time, so after a change search_exact sees the new rows and "
            "search/search_batch rank by codes of the old ones. Build again after changing "
            "rows (about 0.24 s a million rows). Any other dtype or layout is converted with "
            "numpy's unsafe cast to uint8, with a UserWarning when that changed values; int8 "
            "vectors go through tavrin_l2.datasets.int8_to_uint8 (queries shifted by +128).")
        .def(
            "search",
            [](const Index& self, const QueryArray& query, const py::object& allowed, bool filters,
               bool walk, const py::object& stats) {
                check_query(self, query);
                const CallOptions call(filters, walk, stats);
                SearchLease lease(self.usage);
                const auto mask = allowed_mask(allowed, rows_of(self));
                SearchResult r =
                    self.core.search(query.data(), {}, mask_data(mask), call.options());
                call.report();
                return r;
            },
            py::arg("query"), py::kw_only(), py::arg("allowed") = py::none(),
            py::arg("_filters") = true, py::arg("_walk") = true, py::arg("_stats") = py::none())
        .def(
            "search_exact",
            [](const Index& self, const QueryArray& query, const py::object& allowed, bool filters,
               bool walk, const py::object& stats) {
                check_query(self, query);
                const CallOptions call(filters, walk, stats);
                SearchLease lease(self.usage);
                const auto mask = allowed_mask(allowed, rows_of(self));
                SearchResult r =
                    self.core.search_exact(query.data(), mask_data(mask), call.options());
                call.report();
                return r;
            },
            py::arg("query"), py::kw_only(), py::arg("allowed") = py::none(),
            py::arg("_filters") = true, py::arg("_walk") = true, py::arg("_stats") = py::none())
        .def(
            "search_batch",
            [](const Index& self, const QueryArray& queries, std::optional<int32_t> k,
               const py::object& allowed, bool filters, bool walk, const py::object& stats) {
                return search_many(self, queries, k, allowed, CallOptions(filters, walk, stats),
                                   &TavrinL2::search_batch);
            },
            py::arg("queries"), py::arg("k") = py::none(), py::kw_only(),
            py::arg("allowed") = py::none(), py::arg("_filters") = true, py::arg("_walk") = true,
            py::arg("_stats") = py::none(),
            "Bounded search of every row of a (nq, dim) array; returns (ids, distances), "
            "(nq, k) int32 and float32, padded with -1 and +inf. Row i equals search(queries[i]).")
        .def(
            "search_exact_batch",
            [](const Index& self, const QueryArray& queries, std::optional<int32_t> k,
               const py::object& allowed, bool filters, bool walk, const py::object& stats) {
                return search_many(self, queries, k, allowed, CallOptions(filters, walk, stats),
                                   &TavrinL2::search_exact_batch);
            },
            py::arg("queries"), py::arg("k") = py::none(), py::kw_only(),
            py::arg("allowed") = py::none(), py::arg("_filters") = true, py::arg("_walk") = true,
            py::arg("_stats") = py::none(),
            "Exact search of every row of a (nq, dim) array; returns (ids, distances) as "
            "search_batch does. Row i equals search_exact(queries[i]).")
        .def(
            "search_range",
            [](const Index& self, const QueryArray& query, const py::object& radius_sq,
               const py::object& allowed, bool filters, bool walk,
               const py::object& stats) -> py::tuple {
                check_query(self, query);
                const CallOptions call(filters, walk, stats);
                // One query's answer holds at most every row: past memory only on an
                // index larger than memory holds rows of answer, which the capped
                // batch refuses with its MemoryError.
                const int64_t memory_cap = rows_that_fit();
                if (memory_cap >= 0 && rows_of(self) > memory_cap) {
                    const RangeResults found =
                        search_ranges(self, query.data(), 1, radius_sq, allowed, std::nullopt,
                                      "search_range", /*warn=*/true, call);
                    return py::make_tuple(to_array(found.ids), to_array(found.dists));
                }
                const float radius = radii_of(radius_sq, 1)[0];
                SearchLease lease(self.usage);
                const auto mask = allowed_mask(allowed, rows_of(self));
                std::vector<int32_t> ids;
                std::vector<float> dists;
                {
                    py::gil_scoped_release unlocked;
                    self.core.search_range(query.data(), radius, mask_data(mask), ids, dists,
                                           call.options());
                }
                call.report();
                return py::make_tuple(to_array(ids), to_array(dists));
            },
            py::arg("query"), py::arg("radius_sq"), py::kw_only(), py::arg("allowed") = py::none(),
            py::arg("_filters") = true, py::arg("_walk") = true, py::arg("_stats") = py::none(),
            "Every row whose exact squared distance (the value search_exact reports) is at "
            "most radius_sq: (ids, distances), int32 and float32, ascending by distance, "
            "then row.")
        .def(
            "search_range_batch",
            [](const Index& self, const QueryArray& queries, const py::object& radius_sq,
               const py::object& allowed, std::optional<int64_t> max_results, bool filters,
               bool walk, const py::object& stats) {
                check_queries(self, queries);
                return range_arrays(search_ranges(self, queries.data(), queries.shape(0), radius_sq,
                                                  allowed, max_results, "search_range_batch",
                                                  /*warn=*/true,
                                                  CallOptions(filters, walk, stats)));
            },
            py::arg("queries"), py::arg("radius_sq"), py::kw_only(),
            py::arg("allowed") = py::none(), py::arg("max_results") = py::none(),
            py::arg("_filters") = true, py::arg("_walk") = true, py::arg("_stats") = py::none(),
            "search_range of every row of a (nq, dim) array, with one radius or one per "
            "query: (lims, ids, distances), query i's rows at ids[lims[i]:lims[i + 1]]. "
            "max_results caps the rows kept, with a warning naming the first incomplete "
            "query.")
        .def(
            // For the package's own callers that act on a cut (they split the block and
            // ask again): the cut comes back as data, never through the warnings
            // machinery, whose filters are process-wide.
            "_search_range_batch_with_cut",
            [](const Index& self, const QueryArray& queries, const py::object& radius_sq,
               const py::object& allowed, std::optional<int64_t> max_results) {
                check_queries(self, queries);
                const RangeResults found =
                    search_ranges(self, queries.data(), queries.shape(0), radius_sq, allowed,
                                  max_results, "search_range_batch", /*warn=*/false);
                const py::tuple arrays = range_arrays(found);
                return py::make_tuple(arrays[0], arrays[1], arrays[2], found.incomplete_from);
            },
            py::arg("queries"), py::arg("radius_sq"), py::kw_only(),
            py::arg("allowed") = py::none(), py::arg("max_results") = py::none(),
            "search_range_batch without its warning: (lims, ids, distances, incomplete_from), "
            "incomplete_from being the first query that max_results cut short, or -1.")
        .def(
            "build_with_steps",
            [](Index& self, const py::object& arr, const QueryArray& steps) -> int32_t {
                const Database db = database_rows(arr, "build_with_steps", self.core.dim());
                const int32_t stage1_dim = self.core.config().stage1_dim;
                if (steps.ndim() != 1 || steps.shape(0) != std::max(stage1_dim, 0)) {
                    throw py::value_error("steps must be a 1-D float32 array of length stage1_dim");
                }
                warn_about_cast(db);
                const auto n = static_cast<int32_t>(db.rows.shape(0));
                build_core(self, db.rows, db.rows.data(), n, steps.data(), /*release=*/true);
                return n;
            },
            py::arg("arr"), py::arg("steps"),
            "build_numpy with the quantisation steps given (as steps() of another index "
            "returns them) instead of fixed from the first rows. Rows of a larger database "
            "built with its steps get exactly the codes and bounds the whole index gives "
            "them. Runs without the interpreter lock.")
        .def(
            "steps",
            [](const Index& self) {
                SearchLease lease(self.usage);
                const py::ssize_t r =
                    self.core.built() ? std::max(self.core.config().stage1_dim, 0) : 0;
                py::array_t<float> out(r);
                if (r > 0)
                    std::copy(self.core.scales(), self.core.scales() + r, out.mutable_data());
                return out;
            },
            "The quantisation step of each projected dimension, as the last build fixed "
            "them (float32, stage1_dim of them; empty before a build).")
        .def("num_vectors", [](const Index& self) { return self.core.num_vectors(); })
        .def("dim", [](const Index& self) { return self.core.dim(); })
        .def("config", [](const Index& self) { return Config(self.core.config()); })
        .def("build_seconds", [](const Index& self) { return self.core.build_seconds(); })
        .def("built", [](const Index& self) { return self.core.built(); });
}

}  // namespace

void bind_config(py::module_& m);  // bind_config.cpp

void bind_index(py::module_& m) {
    bind_config(m);
    bind_search_result(m);
    bind_tavrin_l2(m);
}

}  // namespace tavrin_l2::python
