// Private module functions for the sharded layer (tavrin_l2._sharding): the index's
// own k1 rule, pair order and argument checks, so that the coordinator's merges apply
// them and its refusals read as one index's, without a second copy in Python.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "allowed_rows.hpp"
#include "physical_memory.hpp"
#include "range_arguments.hpp"
#include "tavrin_l2/shard.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {

// Registers underscore-named functions over the shard helpers and over the argument helpers that
// range_batch itself calls. A caller that splits a range search can follow range_batch's order
// with them: radii, max_results, row cap and mask first, the cut report after the search. The
// wrappers keep nothing between calls, so the caller carries the row cap to the report itself.
void bind_shard_rules(py::module_& m) {
    m.def("_candidate_count", &tavrin_l2::shard::candidate_count, py::arg("n"),
          py::arg("k1_fraction"), py::arg("k1_min"),
          "k1 of an index over n rows, as its searches derive it.");
    m.def("_shared_batch_queries", &tavrin_l2::shard::shared_batch_queries,
          "Queries a batch needs to share passes over the rows; a shard's smaller batches "
          "never go through the bounds.");
    m.def(
        "_orderable_keys",
        [](py::array_t<float, py::array::c_style | py::array::forcecast> values) {
            // The result takes the input's shape, and both buffers are C-contiguous, so one flat
            // count covers any number of dimensions and key i belongs to value i.
            py::array_t<uint32_t> keys(values.request().shape);
            const int64_t count = int64_t(values.size());
            const float* in = values.data();
            uint32_t* out = keys.mutable_data();
            {
                // Both data pointers are taken before the lock goes, since array objects may only
                // be touched while holding it; the inner block takes it back before keys is
                // returned.
                py::gil_scoped_release release;
                tavrin_l2::shard::orderable_keys(in, count, out);
            }
            return keys;
        },
        py::arg("values"),
        "uint32 keys that sort like the float32 values in the index's pair order: -0.0 "
        "and 0.0 share a key, and every NaN takes the largest.");

    // The checks of the searches' arguments, raising what the searches raise.
    m.def(
        "_allowed_mask",
        [](const py::object& allowed, int64_t n) -> py::object {
            auto mask = allowed_mask(allowed, n);
            if (!mask) return py::none();
            return *mask;
        },
        py::arg("allowed"), py::arg("n"),
        "allowed= as the searches of an index over n rows read it: None for every row, "
        "else a uint8 mask of n entries (a contiguous boolean mask is viewed, not copied).");
    m.def(
        "_range_radii",
        [](const py::object& radius_sq, py::ssize_t nq) {
            // radii_of returns exactly nq values or throws, so the copy fills out completely. With
            // nq = 3, the number 2.5 gives [2.5, 2.5, 2.5], while an array of two, a negative
            // radius or NaN raises ValueError.
            const std::vector<float> radii = radii_of(radius_sq, nq);
            py::array_t<float> out(nq);
            std::copy(radii.begin(), radii.end(), out.mutable_data());
            return out;
        },
        py::arg("radius_sq"), py::arg("nq"),
        "radius_sq of a range search of nq queries: one float32 radius per query.");
    // None and 0 pass; -1 raises ValueError.
    m.def("_check_max_results", &check_max_results, py::arg("max_results"),
          "Refuses a max_results that search_range_batch refuses.");
    m.def(
        "_rows_that_fit",
        []() -> std::optional<int64_t> {
            // The -1 for unknown memory becomes None so that Python cannot mistake it for a cap.
            // At 24 bytes a row, 24 GiB gives 1073741824 rows.
            const int64_t rows = rows_that_fit();
            if (rows < 0) return std::nullopt;
            return rows;
        },
        "Rows of a range answer this machine's memory holds, as search_range_batch "
        "reckons them (None when the memory is unknown).");
    // Call this only for an answer that was cut: incomplete_from is not tested here, whereas
    // range_batch first checks that it is not negative. rows_that_fit must be an integer even when
    // max_results is given, although only the MemoryError text uses it.
    m.def(
        "_report_range_cut",
        [](const char* who, int64_t incomplete_from, std::optional<int64_t> max_results,
           int64_t memory_cap) { report_range_cut(who, incomplete_from, max_results, memory_cap); },
        py::arg("who"), py::arg("incomplete_from"), py::arg("max_results"),
        py::arg("rows_that_fit"),
        "Reports a range answer cut short as search_range_batch does: MemoryError "
        "without max_results, else a UserWarning naming the first incomplete query.");
}

}  // namespace tavrin_l2::python
