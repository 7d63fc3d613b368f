// Python classes PartitionedResult and PartitionedIndex. The intake is the flat
// index's (database_intake.hpp, allowed_rows.hpp, range_arguments.hpp), and so are the
// leases: builds and batches run without the interpreter lock. Saving, loading and
// updating it are bind_index_files.cpp's; the Python object is partitioned_object.hpp's.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "allowed_rows.hpp"
#include "call_options.hpp"
#include "database_intake.hpp"
#include "leases.hpp"
#include "partitioned_object.hpp"
#include "physical_memory.hpp"
#include "range_arguments.hpp"
#include "tavrin_l2/partitioned.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {
namespace {

using QueryArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Both shape checks throw this text as a std::runtime_error, which pybind11 raises in Python as
// RuntimeError. A batch of the wrong width therefore gives the same message as a single query of
// the wrong length.
constexpr const char* kBadQuery = "query must be float32 of length dim";

// The switch has no default, so a compiler that checks switches over enums can point out an
// enumerator added without a name here. The "?" is reached by a value outside the four cases. The
// `stop` property and __repr__ both take their text from here, so they agree.
const char* stop_name(ProbeStop s) {
    switch (s) {
        case ProbeStop::certified: return "certified";
        case ProbeStop::probe_cap: return "probe_cap";
        case ProbeStop::row_cap: return "row_cap";
        case ProbeStop::nprobe: return "nprobe";
    }
    return "?";
}

// ndim is tested first because shape(0) of a zero-dimensional array throws an index error of its
// own; the short circuit keeps that case on kBadQuery. Callers rely on this check, since they hand
// the core a bare pointer without a length.
void check_query(const Partitioned& self, const QueryArray& q) {
    if (q.ndim() != 1 || q.shape(0) != self.core.dim()) throw std::runtime_error(kBadQuery);
}
// An empty batch of shape (0, dim) passes, and so do its zero rows further on. A one-dimensional
// array is refused even when its length is dim: a single query has to come as (1, dim).
void check_queries(const Partitioned& self, const QueryArray& q) {
    if (q.ndim() != 2 || q.shape(1) != self.core.dim()) throw std::runtime_error(kBadQuery);
}

// None falls back to the k the index was configured with. An explicit value goes through
// unchanged, zero and negatives included, so whoever sizes an array with the result has to clamp
// it first, as batch_of does.
int32_t k_of(const Partitioned& self, std::optional<int32_t> k) {
    return k.value_or(self.core.config().k);
}

// (ids, dists, certified) of a batch: (nq, k) int32 and float32, and nq booleans, the
// search running without the interpreter lock.
template <typename Search>
py::tuple batch_of(const Partitioned& self, const QueryArray& queries, int32_t k,
                   const py::object& allowed, const CallOptions& call, Search search) {
    // The shape has to be settled before shape(0) is read and before queries.data() is passed on,
    // because the search is given a pointer and nq but not the row width.
    check_queries(self, queries);
    // A negative k becomes zero columns here instead of a negative array dimension. The search
    // callback still has the caller's own k.
    const py::ssize_t nq = queries.shape(0), width = std::max(k, 0);
    // Each of the nq * width cells costs 8 bytes, an int32 id and a float32 distance: 10,000
    // queries at k = 100 come to 8,000,000 bytes. The product is taken in double so that it can't
    // overflow an integer, and it is tested before either array is allocated.
    refuse_beyond_memory(double(nq) * double(width) * 8.0);
    py::array_t<int32_t> ids({nq, width});
    py::array_t<float> dists({nq, width});
    py::array_t<bool> certified(nq);
    // The core writes one byte per query while the NumPy array holds bool, so the flags land in
    // this vector first. They start at 0, which reads as not certified.
    std::vector<uint8_t> flags(static_cast<size_t>(nq), 0);
    // The lease comes before rows_of, so the row count behind the mask and the index that is
    // searched belong to the same build. It lasts until the function returns. allowed_mask reads a
    // Python object, so it has to run before the interpreter lock is let go.
    SearchLease lease(self.usage);
    const auto mask = allowed_mask(allowed, rows_of(self));
    {
        // The output pointers are fetched while the interpreter lock is still held, since
        // mutable_data checks the array's flags. Past the release the search works on plain
        // memory. The lock is taken back at the closing brace, or during unwinding if the search
        // throws, before the arrays are destroyed.
        int32_t* id_out = ids.mutable_data();
        float* dist_out = dists.mutable_data();
        py::gil_scoped_release unlocked;
        search(queries.data(), nq, id_out, dist_out, flags.data(), mask_data(mask), call.options());
    }
    // Reached after the lock is back, and skipped when the search throws.
    call.report();
    // Converts byte by byte: 0 becomes False and any other value True.
    std::copy(flags.begin(), flags.end(), certified.mutable_data());
    return py::make_tuple(ids, dists, certified);
}

// Common path of search_range_batch and _search_range_batch_with_cut, which differ in `warn` and
// in what they return. The width check has to be made here, as range_batch is handed the query
// pointer and count without the row length.
RangeResults ranges(const Partitioned& self, const QueryArray& queries, const py::object& radius_sq,
                    const py::object& allowed, std::optional<int64_t> max_results, bool warn) {
    check_queries(self, queries);
    // The range methods have no _filters, _walk or _stats arguments, so the options are fixed at
    // the values search() uses by default: true, true and no stats object.
    return range_batch(self, rows_of(self), queries.data(), queries.shape(0), radius_sq, allowed,
                       max_results, "search_range_batch", warn,
                       CallOptions(true, true, py::none()));
}

const char* const kSearchDoc =
    "The k nearest rows of the nprobe lists whose centroids are nearest (nprobe is capped "
    "at n_lists), each with the distance search_exact reports: the answer of "
    "TavrinL2.search_exact with allowed= those lists' rows. `certified` says whether no "
    "other list can hold a row that would enter it; it is then the exact answer.";

const char* const kCertifiedDoc =
    "Lists in order of their lower bounds until the k nearest are certified exact, or "
    "until max_probes lists or max_rows rows were read; `stop` says which.";

}  // namespace

// PartitionedResult is registered ahead of PartitionedIndex because pybind11 composes a method's
// signature text when the method is defined; a return type not registered by then would appear
// there under its C++ name. Config, which the constructor takes, is subject to the same rule.
void bind_partitioned(py::module_& m) {
    // No constructor is bound, so Python gets these objects from searches and can't build one
    // itself. `indices` and `distances` are converted again at each read, so a loop over them does
    // better to keep the returned object.
    py::class_<PartitionedResult>(m, "PartitionedResult")
        .def_property_readonly("indices",
                               [](const PartitionedResult& r) { return py::cast(r.indices); })
        .def_property_readonly("distances",
                               [](const PartitionedResult& r) { return py::cast(r.distances); })
        .def_readonly("certified", &PartitionedResult::certified)
        .def_property_readonly("stop", [](const PartitionedResult& r) { return stop_name(r.stop); })
        .def_readonly("lists_probed", &PartitionedResult::lists_probed)
        .def_readonly("rows_read", &PartitionedResult::rows_read)
        .def_readonly("latency_ms", &PartitionedResult::latency_ms)
        .def("__repr__", [](const PartitionedResult& r) {
            // Distances and latency are left out of the text. The bool is spelled by hand to match
            // Python, so a certified result that read 120 rows in 3 lists ends in "certified=True,
            // stop='certified', lists_probed=3, rows_read=120)".
            return "PartitionedResult(indices=" + std::string(py::str(py::cast(r.indices))) +
                   ", certified=" + (r.certified ? "True" : "False") + ", stop='" +
                   stop_name(r.stop) + "', lists_probed=" + std::to_string(r.lists_probed) +
                   ", rows_read=" + std::to_string(r.rows_read) + ")";
        });

    py::class_<Partitioned>(m, "PartitionedIndex")
        .def(py::init([](const Config& config, int32_t n_lists, int32_t iterations,
                         int32_t rows_per_list) {
                 // pybind11 takes ownership of the returned pointer. The two training values fill
                 // PartitionTraining by position and are both int32_t, so swapping them would
                 // still compile. Their Python defaults are read from a default PartitionTraining,
                 // which keeps the two languages in step.
                 return new Partitioned(config, n_lists,
                                        PartitionTraining{iterations, rows_per_list});
             }),
             py::arg("config"), py::arg("n_lists"), py::kw_only(),
             py::arg("train_iterations") = PartitionTraining{}.iterations,
             py::arg("train_rows_per_list") = PartitionTraining{}.rows_per_list,
             "An index of n_lists lists over the rows of the next build: k-means with "
             "train_iterations iterations on at most train_rows_per_list sampled rows a list, "
             "then every row in the list of its exact nearest centroid.")
        .def(
            "build_numpy",
            [](Partitioned& self, const py::object& arr) -> int32_t {
                // Conversion and the cast warning both come before the lease and before
                // self.database changes. If either raises, the index and the rows it borrows stay
                // as they were.
                const Database db = database_rows(arr, "build_numpy", self.core.dim());
                warn_about_cast(db);
                const auto n = static_cast<int32_t>(db.rows.shape(0));
                // Outlives the lease: a finaliser of the previous owner may search.
                py::object previous;
                // Locals are destroyed in reverse order: the interpreter lock is taken back first,
                // then the lease ends, and `previous` drops its reference last. That drop can free
                // an array, which needs the interpreter lock, so `previous` must stay declared
                // above the lease and the release below it.
                BuildLease lease(self.usage);
                // The core is given a bare pointer, so self.database has to own the array for as
                // long as the index reads it. std::exchange moves the old owner out instead of
                // dropping it on the spot, where its finaliser would run under the build lease.
                previous = std::exchange(self.database, py::object(db.rows));
                const uint8_t* data = db.rows.data();
                py::gil_scoped_release unlocked;
                self.core.build(data, n);
                return n;
            },
            py::arg("arr"),
            "Partition the (n, dim) rows into n_lists lists and build; returns n. A "
            "C-contiguous uint8 array is borrowed, not copied: leave it unchanged. Other "
            "dtypes convert as TavrinL2.build_numpy converts them. Runs without the "
            "interpreter lock.")
        .def(
            "search",
            [](const Partitioned& self, const QueryArray& query, int32_t nprobe,
               std::optional<int32_t> k, const py::object& allowed, bool filters, bool walk,
               const py::object& stats) {
                // Made before anything else because the core receives query.data() with no length.
                check_query(self, query);
                const CallOptions call(filters, walk, stats);
                // A single query keeps the interpreter lock throughout, unlike the batch methods.
                // The lease is needed all the same: a build on another thread runs without that
                // lock and may be under way when this call starts.
                SearchLease lease(self.usage);
                const auto mask = allowed_mask(allowed, rows_of(self));
                // nprobe is passed as given, with no check or cap on this side. The mask has to
                // outlive the call, as mask_data hands out a view of it.
                PartitionedResult r = self.core.search(query.data(), k_of(self, k), nprobe,
                                                       mask_data(mask), call.options());
                call.report();
                return r;
            },
            py::arg("query"), py::arg("nprobe"), py::kw_only(), py::arg("k") = py::none(),
            py::arg("allowed") = py::none(), py::arg("_filters") = true, py::arg("_walk") = true,
            py::arg("_stats") = py::none(), kSearchDoc)
        .def(
            "search_certified",
            [](const Partitioned& self, const QueryArray& query, std::optional<int32_t> k,
               std::optional<int32_t> max_probes, std::optional<int64_t> max_rows,
               const py::object& allowed, bool filters, bool walk, const py::object& stats) {
                // Same order as search(): shape, options, lease, then the mask, whose size depends
                // on the row count read under the lease.
                check_query(self, query);
                const CallOptions call(filters, walk, stats);
                SearchLease lease(self.usage);
                const auto mask = allowed_mask(allowed, rows_of(self));
                // None reaches the core as -1 for either limit, so max_probes=8 alone arrives as 8
                // and -1. An explicit 0 is passed as 0 and is not the same as None.
                PartitionedResult r = self.core.search_certified(
                    query.data(), k_of(self, k), max_probes.value_or(-1), max_rows.value_or(-1),
                    mask_data(mask), call.options());
                call.report();
                return r;
            },
            py::arg("query"), py::kw_only(), py::arg("k") = py::none(),
            py::arg("max_probes") = py::none(), py::arg("max_rows") = py::none(),
            py::arg("allowed") = py::none(), py::arg("_filters") = true, py::arg("_walk") = true,
            py::arg("_stats") = py::none(), kCertifiedDoc)
        .def(
            "search_batch",
            [](const Partitioned& self, const QueryArray& queries, int32_t nprobe,
               std::optional<int32_t> k, const py::object& allowed, bool filters, bool walk) {
                // Resolved once, so the width batch_of gives the output arrays and the k the
                // search writes with can't differ.
                const int32_t kk = k_of(self, k);
                // The lambda captures by reference, which holds because batch_of calls it before
                // returning. It runs without the interpreter lock, so it must go on using plain
                // C++ values and no Python objects. Batches take no stats object, hence the
                // py::none().
                return batch_of(
                    self, queries, kk, allowed, CallOptions(filters, walk, py::none()),
                    [&](const float* q, int64_t nq, int32_t* ids, float* dists, uint8_t* cert,
                        const uint8_t* mask, const SearchOptions& options) {
                        self.core.search_batch(q, nq, kk, nprobe, ids, dists, cert, mask, options);
                    });
            },
            py::arg("queries"), py::arg("nprobe"), py::arg("k") = py::none(), py::kw_only(),
            py::arg("allowed") = py::none(), py::arg("_filters") = true, py::arg("_walk") = true,
            "search() of every row of a (nq, dim) array: (ids, distances, certified), (nq, k) "
            "int32 and float32 padded with -1 and +inf, and nq booleans. Row i equals "
            "search(queries[i], nprobe).")
        .def(
            "search_certified_batch",
            [](const Partitioned& self, const QueryArray& queries, std::optional<int32_t> k,
               std::optional<int32_t> max_probes, std::optional<int64_t> max_rows,
               const py::object& allowed, bool filters, bool walk) {
                // As in search_batch, one value serves both the array width and the search.
                const int32_t kk = k_of(self, k);
                return batch_of(
                    self, queries, kk, allowed, CallOptions(filters, walk, py::none()),
                    [&](const float* q, int64_t nq, int32_t* ids, float* dists, uint8_t* cert,
                        const uint8_t* mask, const SearchOptions& options) {
                        // The limits are passed once for the whole batch, with -1 for None as in
                        // search_certified.
                        self.core.search_certified_batch(q, nq, kk, max_probes.value_or(-1),
                                                         max_rows.value_or(-1), ids, dists, cert,
                                                         mask, options);
                    });
            },
            py::arg("queries"), py::arg("k") = py::none(), py::kw_only(),
            py::arg("max_probes") = py::none(), py::arg("max_rows") = py::none(),
            py::arg("allowed") = py::none(), py::arg("_filters") = true, py::arg("_walk") = true,
            "search_certified() of every row of a (nq, dim) array: (ids, distances, certified).")
        .def(
            "search_range",
            [](const Partitioned& self, const QueryArray& query, const py::object& radius_sq,
               const py::object& allowed) {
                check_query(self, query);
                // Uses the parser of the batch form with a count of one query, then copies out its
                // single value. It reads a Python object, so it stays ahead of the block that
                // releases the interpreter lock.
                const float radius = radii_of(radius_sq, 1)[0];
                SearchLease lease(self.usage);
                const auto mask = allowed_mask(allowed, rows_of(self));
                // The number of hits isn't known before the search, so the results grow in plain
                // vectors, which need no interpreter lock. They stand outside the block because
                // to_array, which creates Python arrays, can run only once the lock is back.
                std::vector<int32_t> ids;
                std::vector<float> dists;
                {
                    py::gil_scoped_release unlocked;
                    self.core.search_range(query.data(), radius, mask_data(mask), ids, dists);
                }
                return py::make_tuple(to_array(ids), to_array(dists));
            },
            py::arg("query"), py::arg("radius_sq"), py::kw_only(), py::arg("allowed") = py::none(),
            "Every row whose exact squared distance is at most radius_sq, ascending by "
            "(distance, row): every list whose bounds allow such a row is read, so this is "
            "TavrinL2.search_range's answer, bit for bit.")
        .def(
            "search_range_batch",
            [](const Partitioned& self, const QueryArray& queries, const py::object& radius_sq,
               const py::object& allowed, std::optional<int64_t> max_results) {
                // The three arrays don't say where max_results cut the answer; on this path the
                // warning is what tells the caller.
                return range_arrays(
                    ranges(self, queries, radius_sq, allowed, max_results, /*warn=*/true));
            },
            py::arg("queries"), py::arg("radius_sq"), py::kw_only(),
            py::arg("allowed") = py::none(), py::arg("max_results") = py::none(),
            "search_range of every row of a (nq, dim) array, one radius or one per query: "
            "(lims, ids, distances), as TavrinL2.search_range_batch returns them.")
        .def(
            // As TavrinL2's: for the package's callers that split a block cut short.
            "_search_range_batch_with_cut",
            [](const Partitioned& self, const QueryArray& queries, const py::object& radius_sq,
               const py::object& allowed, std::optional<int64_t> max_results) {
                // The result gets a name here because incomplete_from is still needed after the
                // arrays have been made from it.
                const RangeResults r =
                    ranges(self, queries, radius_sq, allowed, max_results, /*warn=*/false);
                const py::tuple arrays = range_arrays(r);
                // With 10 queries and the limit reached during query 6, the fourth element is 6,
                // and a caller can tell that queries 0 to 5 are whole.
                return py::make_tuple(arrays[0], arrays[1], arrays[2], r.incomplete_from);
            },
            py::arg("queries"), py::arg("radius_sq"), py::kw_only(),
            py::arg("allowed") = py::none(), py::arg("max_results") = py::none(),
            "search_range_batch without its warning: (lims, ids, distances, incomplete_from), "
            "incomplete_from being the first query that max_results cut short, or -1.")
        .def("n_lists", [](const Partitioned& self) { return self.core.n_lists(); })
        .def("num_vectors", [](const Partitioned& self) { return self.core.num_vectors(); })
        .def("dim", [](const Partitioned& self) { return self.core.dim(); })
        .def("config", [](const Partitioned& self) { return Config(self.core.config()); })
        .def("built", [](const Partitioned& self) { return self.core.built(); })
        .def("build_seconds", [](const Partitioned& self) { return self.core.build_seconds(); })
        .def(
            "memory_bytes", [](const Partitioned& self) { return self.core.memory_bytes(); },
            "Bytes the index holds beyond the borrowed rows.")
        .def(
            "build_times",
            [](const Partitioned& self) {
                // The reference points into the index, while the dict takes copies of the values,
                // so a dict already returned keeps its numbers after a later build.
                const PartitionBuildTimes& t = self.core.build_times();
                py::dict d;
                d["encode"] = t.encode;
                d["train"] = t.train;
                d["assign"] = t.assign;
                d["layout"] = t.layout;
                // A count, where the four entries above are seconds.
                d["exact_distances"] = t.exact_distances;
                return d;
            },
            "Seconds the last build spent encoding the rows, training the centroids, "
            "assigning every row and laying the lists out; and the row-to-centroid "
            "distances its assignments computed.")
        .def(
            "centroids",
            [](const Partitioned& self) {
                // Held over both the size and the copy, so that a build on another thread can't
                // come between them.
                SearchLease lease(self.usage);
                // n_lists is given to the constructor, so it doesn't tell whether lists exist;
                // built() does. Before the first build the answer is an empty (0, dim) array and
                // the centroid pointer isn't read.
                const py::ssize_t L = self.core.built() ? self.core.n_lists() : 0;
                py::array_t<uint8_t> out({L, py::ssize_t(self.core.dim())});
                if (L > 0)
                    std::copy_n(self.core.centroids(), L * self.core.dim(), out.mutable_data());
                return out;
            },
            "The lists' centroids, (n_lists, dim) uint8.")
        .def(
            "list_sizes",
            [](const Partitioned& self) {
                SearchLease lease(self.usage);
                // An unbuilt index gives an empty array, and the loop then never touches the
                // offsets.
                const py::ssize_t L = self.core.built() ? self.core.n_lists() : 0;
                py::array_t<int64_t> out(L);
                // The offsets have one more entry than there are lists, so j + 1 is valid for the
                // last list too. Offsets 0, 5, 5, 9 give sizes 5, 0 and 4; an empty list shows as
                // 0.
                for (py::ssize_t j = 0; j < L; ++j)
                    out.mutable_data()[j] =
                        self.core.list_offsets()[j + 1] - self.core.list_offsets()[j];
                return out;
            },
            "How many rows each list holds.")
        .def(
            "list_rows",
            [](const Partitioned& self) {
                SearchLease lease(self.usage);
                // Zero rows give an empty array, and the guard below then leaves the core's
                // pointer alone.
                const py::ssize_t n = rows_of(self);
                py::array_t<int32_t> out(n);
                // To find one list, add up list_sizes: with sizes 5, 0 and 4, list 2 is out[5:9].
                // The two methods take separate leases, so a build between the calls would leave
                // their answers describing different partitions.
                if (n > 0) std::copy_n(self.core.list_rows(), n, out.mutable_data());
                return out;
            },
            "Every row, list after list: list j's rows, ascending, follow those of the lists "
            "before it.");
}

}  // namespace tavrin_l2::python
