// Python classes Config, SearchResult and TavrinL2.
//
// The binding converts and checks; the core does the work. Two things here are not
// plain wrapping:
//  - numpy is touched only by the array casters, at call time, so importing the
//    module never imports numpy;
//  - the core index borrows its database, so the Python object keeps the object that
//    owns those bytes alive for as long as the core may read them.
#include <unistd.h>

#include <cstdint>
#include <new>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tavrin_l2/tavrin_l2.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {
namespace {

// forcecast: any dtype or array-like is converted with numpy's unsafe casting;
// c_style: the core walks rows by pointer arithmetic, so strided views are copied.
using DatabaseArray = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;
using QueryArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

constexpr const char* kRawTooSmall = "raw buffer too small for n*dim";
constexpr const char* kRawWrongDim = "dim must equal the index's configured dim";
constexpr const char* kExpected2D = "expected 2D uint8 array (n, dim)";
constexpr const char* kBadQuery = "query must be float32 of length dim";

// One core index plus the Python object whose memory it reads on every search.
struct Index {
    explicit Index(const Config& config) : core(config) {}

    TavrinL2 core;
    py::object database;
};

// Swaps in the new owner before the core records the new pointer. The previous owner
// is released only when this returns (or throws), after the core has already
// dropped its pointer into that memory: a bytes subclass whose finaliser searched
// this index would otherwise read freed memory.
void build_core(Index& self, py::object owner, const uint8_t* data, int32_t n) {
    py::object previous = std::exchange(self.database, std::move(owner));
    self.core.build(data, n);
}

void check_query(const Index& self, const QueryArray& query) {
    if (query.ndim() != 1 || query.shape(0) != self.core.dim()) {
        throw std::runtime_error(kBadQuery);
    }
}

// Answers of many queries: (ids, distances) as (nq, k) int32 and float32 arrays.
template <typename Search>
py::tuple search_many(const Index& self, const QueryArray& queries, std::optional<int32_t> k_or_none,
                      Search search) {
    if (queries.ndim() != 2 || queries.shape(1) != self.core.dim()) {
        throw std::runtime_error(kBadQuery);
    }
    const int32_t k = k_or_none.value_or(self.core.config().k);
    const py::ssize_t nq = queries.shape(0);
    const py::ssize_t width = k > 0 ? k : 0;
    // The answer arrays are filled completely: refuse them up front when they could
    // not fit in the machine's memory, rather than risk the process being killed.
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0 &&
        double(nq) * double(width) * 8.0 > double(pages) * double(page_size)) {
        throw std::bad_alloc();
    }
    py::array_t<int32_t> ids({nq, width});
    py::array_t<float> dists({nq, width});
    if (width > 0) {
        (self.core.*search)(queries.data(), nq, k, ids.mutable_data(), dists.mutable_data());
    }
    return py::make_tuple(ids, dists);
}

void bind_config(py::module_& m) {
    py::class_<Config>(m, "Config")
        .def(py::init<>())
        .def_readwrite("dim", &Config::dim)
        .def_readwrite("stage1_dim", &Config::stage1_dim)
        .def_readwrite("seed", &Config::seed)
        .def_readwrite("k", &Config::k)
        .def_readwrite("k1_fraction", &Config::k1_fraction)
        .def_readwrite("k1_min", &Config::k1_min)
        .def_readwrite("postfilter", &Config::postfilter)
        .def_readwrite("n_threads", &Config::n_threads);
}

void bind_search_result(py::module_& m) {
    // No py::init: results only come out of a search.
    py::class_<SearchResult>(m, "SearchResult")
        .def_property_readonly(
            "indices",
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
            [](Index& self, const DatabaseArray& arr) -> int32_t {
                if (arr.ndim() != 2) {
                    throw std::runtime_error(kExpected2D);
                }
                // The row count must fit the core's int32 and the row width must be the
                // one the core will read.
                if (arr.shape(0) > std::numeric_limits<int32_t>::max() ||
                    arr.shape(1) != self.core.dim()) {
                    throw std::runtime_error(kExpected2D);
                }
                const auto n = static_cast<int32_t>(arr.shape(0));
                build_core(self, arr, arr.data(), n);
                return n;
            },
            py::arg("arr"))
        .def(
            "search",
            [](const Index& self, const QueryArray& query) {
                check_query(self, query);
                return self.core.search(query.data());
            },
            py::arg("query"))
        .def(
            "search_exact",
            [](const Index& self, const QueryArray& query) {
                check_query(self, query);
                return self.core.search_exact(query.data());
            },
            py::arg("query"))
        .def(
            "search_batch",
            [](const Index& self, const QueryArray& queries, std::optional<int32_t> k) {
                return search_many(self, queries, k, &TavrinL2::search_batch);
            },
            py::arg("queries"), py::arg("k") = py::none(),
            "Bounded search of every row of a (nq, dim) array; returns (ids, distances), "
            "(nq, k) int32 and float32, padded with -1 and +inf. Row i equals search(queries[i]).")
        .def(
            "search_exact_batch",
            [](const Index& self, const QueryArray& queries, std::optional<int32_t> k) {
                return search_many(self, queries, k, &TavrinL2::search_exact_batch);
            },
            py::arg("queries"), py::arg("k") = py::none(),
            "Exact search of every row of a (nq, dim) array; returns (ids, distances) as "
            "search_batch does. Row i equals search_exact(queries[i]).")
        .def("num_vectors", [](const Index& self) { return self.core.num_vectors(); })
        .def("dim", [](const Index& self) { return self.core.dim(); })
        .def("config", [](const Index& self) { return Config(self.core.config()); })
        .def("build_seconds", [](const Index& self) { return self.core.build_seconds(); })
        .def("built", [](const Index& self) { return self.core.built(); });
}

}  // namespace

void bind_index(py::module_& m) {
    bind_config(m);
    bind_search_result(m);
    bind_tavrin_l2(m);
}

}  // namespace tavrin_l2::python
