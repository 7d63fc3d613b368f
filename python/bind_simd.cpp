// Module functions that report and select the kernels' instruction-set level. Every
// level returns the same bits; selecting one is for tests, debugging and benchmarks.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tavrin_l2/simd.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {

// Binds the level's getter, list and setter directly to the core, and rebuilds the two detailed
// reports as plain lists and dicts, so their C++ types need no Python binding. A name from
// simd_levels is what set_simd_level accepts.
void bind_simd(py::module_& m) {
    m.def("simd_level", &tavrin_l2::simd_level,
          "Name of the instruction-set level the kernels run at ('scalar', 'avx2').");
    m.def("simd_levels", &tavrin_l2::simd_levels,
          "The levels this CPU can run, slowest first; 'scalar' is always there.");
    m.def("set_simd_level", &tavrin_l2::set_simd_level, py::arg("name"),
          "Run every later call at the named level (one of simd_levels()); ValueError "
          "otherwise. Results are bit-identical at every level.");
    m.def(
        "simd_level_support",
        [] {
            py::list out;
            // Levels this machine cannot run stay in the list with runs_here false, unlike in
            // simd_levels.
            for (const SimdLevelSupport& level : tavrin_l2::simd_level_support()) {
                // A new dict for each level: the list stores references, so a shared one would
                // show the last level in every entry.
                py::dict d;
                d["name"] = level.name;
                d["needs"] = level.needs;
                d["runs_here"] = level.runs_here;
                out.append(d);
            }
            return out;
        },
        "Every level the library has, slowest first: a dict of its name, what it needs of "
        "the CPU and the OS, and whether this machine runs it (runs_here).");
    m.def(
        "cpu_features",
        [] {
            py::dict d;
            // Absent features are stored too, so test the value, not whether the key exists.
            for (const auto& [name, present] : tavrin_l2::cpu_features()) d[name.c_str()] = present;
            return d;
        },
        "What the CPU (CPUID) and the OS (the register state XCR0 says it saves) offer that "
        "the level checks read, by name.");
}

}  // namespace tavrin_l2::python
