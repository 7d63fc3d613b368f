// Private module functions for the sharded layer (tavrin_l2._shards): the index's own
// k1 rule and pair order, so that the coordinator's merges apply them without a
// second copy in Python.
#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "tavrin_l2/shard.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {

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
            py::array_t<uint32_t> keys(values.request().shape);
            const int64_t count = int64_t(values.size());
            const float* in = values.data();
            uint32_t* out = keys.mutable_data();
            {
                py::gil_scoped_release release;
                tavrin_l2::shard::orderable_keys(in, count, out);
            }
            return keys;
        },
        py::arg("values"),
        "uint32 keys that sort like the float32 values in the index's pair order: -0.0 "
        "and 0.0 share a key, and every NaN takes the largest.");
}

}  // namespace tavrin_l2::python
