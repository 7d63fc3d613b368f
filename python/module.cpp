// Entry point of the `_tavrin_l2` extension module.
//
// PYBIND11_MODULE gives PyInit__tavrin_l2 with multi-phase initialisation: the create
// step only makes the module object, and everything below runs in the exec step.
// Registration order is part of the module's public face (dir(), the stubs), so the
// classes come first, then the free functions, then the SIMD level controls. A shard's
// methods are added to TavrinL2 once bind_index has put that class on the module.
#include <pybind11/pybind11.h>

namespace tavrin_l2::python {
void bind_index(pybind11::module_& m);
void bind_shard_protocol(pybind11::module_& m);
void bind_partitioned(pybind11::module_& m);
void bind_index_files(pybind11::module_& m);
void bind_functions(pybind11::module_& m);
void bind_simd(pybind11::module_& m);
void bind_shard_rules(pybind11::module_& m);
}  // namespace tavrin_l2::python

PYBIND11_MODULE(_tavrin_l2, m) {
    m.doc() = "Tavrin L2 \u2014 deterministic vector search with Cauchy-Schwarz bounds";
    tavrin_l2::python::bind_index(m);
    tavrin_l2::python::bind_shard_protocol(m);
    tavrin_l2::python::bind_partitioned(m);
    tavrin_l2::python::bind_index_files(m);
    tavrin_l2::python::bind_functions(m);
    tavrin_l2::python::bind_simd(m);
    tavrin_l2::python::bind_shard_rules(m);
}
