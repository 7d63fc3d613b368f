// The arguments of a range search, the report of an answer cut short, the call
// between them and the answer's arrays, in one place: both index kinds' range methods
// use them, and the module exports the checks to the sharded index's coordinator,
// which must refuse and report exactly as one index does.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "allowed_rows.hpp"
#include "call_options.hpp"
#include "index_object.hpp"
#include "leases.hpp"
#include "physical_memory.hpp"
#include "tavrin_l2/tavrin_l2.hpp"

namespace tavrin_l2::python {

// A radius for every query: one number for all, or one each.
inline std::vector<float> radii_of(const pybind11::object& radius_sq, pybind11::ssize_t nq) {
    namespace py = pybind11;
    std::vector<float> radii;
    const auto arr =
        py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(radius_sq);
    if (!arr) throw py::type_error("radius_sq must be a number or an array of one per query");
    if (arr.ndim() == 0) {
        radii.assign(size_t(nq), arr.data()[0]);
    } else if (arr.ndim() == 1 && arr.shape(0) == nq) {
        radii.assign(arr.data(), arr.data() + nq);
    } else {
        throw py::value_error("radius_sq must be a number or one per query: " + std::to_string(nq) +
                              " queries");
    }
    for (float r : radii)
        if (!(r >= 0.0f))
            throw py::value_error("radius_sq must be a non-negative number, not " +
                                  std::string(py::str(py::float_(r))));
    return radii;
}

inline void check_max_results(std::optional<int64_t> max_results) {
    if (max_results && *max_results < 0)
        throw pybind11::value_error("max_results must not be negative");
}

// An answer cut short from query `incomplete_from` on: past the memory cap (no
// max_results) that is MemoryError; by the caller's max_results, a UserWarning naming
// the first incomplete query. stacklevel 2 from a builtin names the line that called
// the Python function which called it.
inline void report_range_cut(const char* who, int64_t incomplete_from,
                             std::optional<int64_t> max_results, int64_t memory_cap) {
    if (!max_results) {
        const std::string message = std::string(who) + ": the answer holds more than " +
                                    std::to_string(memory_cap) +
                                    " rows, more than memory holds; pass max_results to cap it";
        PyErr_SetString(PyExc_MemoryError, message.c_str());
        throw pybind11::error_already_set();
    }
    const std::string message =
        std::string(who) + " kept max_results=" + std::to_string(*max_results) +
        " rows: the answers from query " + std::to_string(incomplete_from) + " on are incomplete";
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) != 0)
        throw pybind11::error_already_set();
}

// A range batch of either index kind (`self` has `core` and `usage`, `rows` is its row
// count for `allowed`) after the checks and the cap. An answer past memory (no
// max_results) raises MemoryError before anything is kept; one cut by the caller's
// max_results is reported with a warning when `warn`, and otherwise left to the
// caller in incomplete_from.
template <typename Bound>
RangeResults range_batch(const Bound& self, int64_t rows, const float* queries,
                         pybind11::ssize_t nq, const pybind11::object& radius_sq,
                         const pybind11::object& allowed, std::optional<int64_t> max_results,
                         const char* who, bool warn, const CallOptions& call) {
    const std::vector<float> radii = radii_of(radius_sq, nq);
    check_max_results(max_results);
    const int64_t memory_cap = rows_that_fit();
    const int64_t cap = max_results ? *max_results : memory_cap;
    SearchLease lease(self.usage);
    const auto mask = allowed_mask(allowed, rows);
    RangeResults found;
    {
        pybind11::gil_scoped_release unlocked;
        found = self.core.search_range_batch(queries, nq, radii.data(), mask_data(mask), cap,
                                             call.options());
    }
    call.report();
    if (found.incomplete_from >= 0 && (warn || !max_results))
        report_range_cut(who, found.incomplete_from, max_results, memory_cap);
    return found;
}

// (lims, ids, distances), query i's rows at ids[lims[i]:lims[i + 1]].
inline pybind11::tuple range_arrays(const RangeResults& found) {
    return pybind11::make_tuple(to_array(found.lims), to_array(found.ids), to_array(found.dists));
}

}  // namespace tavrin_l2::python
