// Module-level functions: the two ranking metrics, the distance kernel and the
// ground-truth reader. Each call converts its arguments, calls the native function
// once and converts the result; exceptions pass through pybind11's standard
// translation (length_error -> ValueError, bad_alloc -> MemoryError).
#include <cstdint>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tavrin_l2/eval.hpp"
#include "tavrin_l2/tavrin_l2.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {

void bind_functions(py::module_& m) {
    m.def("recall_at_k", &tavrin_l2::recall_at_k, py::arg("result"), py::arg("gt_set"),
          py::arg("k"));
    m.def("ndcg_at_k", &tavrin_l2::ndcg_at_k, py::arg("result"), py::arg("gt_set"), py::arg("k"));
    m.def(
        "l2_sq",
        [](uint8_t v_raw, float q, int32_t dim) {
            // From Python there is exactly one component on each side; the kernel
            // would read dim - 1 values past them.
            if (dim > 1) {
                throw py::value_error(
                    "l2_sq from Python compares one component; dim must be at most 1");
            }
            return tavrin_l2::l2_sq(&v_raw, &q, dim);
        },
        py::arg("v_raw"), py::arg("q"), py::arg("dim"));
    m.def("read_bigann_groundtruth", &tavrin_l2::read_bigann_groundtruth, py::arg("path"),
          py::arg("n_queries"));
}

}  // namespace tavrin_l2::python
