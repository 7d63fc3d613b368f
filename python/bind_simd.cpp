// Module functions that report and select the kernels' instruction-set level. Every
// level returns the same bits; selecting one is for tests, debugging and benchmarks.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tavrin_l2/simd.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {

void bind_simd(py::module_& m) {
    m.def("simd_level", &tavrin_l2::simd_level,
          "Name of the instruction-set level the kernels run at ('scalar', 'avx2').");
    m.def("simd_levels", &tavrin_l2::simd_levels,
          "The levels this CPU can run, slowest first; 'scalar' is always there.");
    m.def("set_simd_level", &tavrin_l2::set_simd_level, py::arg("name"),
          "Run every later call at the named level (one of simd_levels()); ValueError "
          "otherwise. Results are bit-identical at every level.");
}

}  // namespace tavrin_l2::python
