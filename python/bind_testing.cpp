// Private module functions for the test suite: not part of the public interface.
#include <pybind11/pybind11.h>

#include "tavrin_l2/testing.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {

// Exposes the filter and walk switches with their readers, plus the counters of the last search,
// so a test can compare answers with a path on and off and see what ran. A switch reaches beyond
// one call, so a test should restore the value it read before.
void bind_testing(py::module_& m) {
    m.def("_set_filters_enabled", &tavrin_l2::testing::set_filters_enabled, py::arg("enabled"),
          "False makes every search take its plain path (same answers, no filters).");
    m.def("_filters_enabled", &tavrin_l2::testing::filters_enabled);
    m.def("_set_walk_enabled", &tavrin_l2::testing::set_walk_enabled, py::arg("enabled"),
          "False makes the re-rank compute every candidate's distance (same answers).");
    m.def("_walk_enabled", &tavrin_l2::testing::walk_enabled);
    m.def(
        "_last_filter_stats",
        [] {
            const tavrin_l2::testing::FilterStats s = tavrin_l2::testing::last_filter_stats();
            // Same keys as CallOptions::report writes, so tests can read either dict alike.
            py::dict d;
            d["filtered"] = s.filtered;
            d["rescanned"] = s.rescanned;
            d["shortlisted"] = s.shortlisted;
            d["exact"] = s.exact;
            d["walked"] = s.walked;
            return d;
        },
        "What the filters did in this thread's last single-query search.");
}

}  // namespace tavrin_l2::python
