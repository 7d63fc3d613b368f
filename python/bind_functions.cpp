// Module-level functions: the two ranking metrics, the distance kernel, the
// ground-truth reader and the OpenMP team size. Each call converts its arguments,
// calls the native function once and converts the result; exceptions pass through
// pybind11's standard translation (length_error -> ValueError, bad_alloc -> MemoryError).
#include <omp.h>

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tavrin_l2/eval.hpp"
#include "tavrin_l2/tavrin_l2.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {

namespace {

// str, bytes and bytearray as the string caster takes them; anything with __fspath__
// (pathlib.Path) through os.fspath, like the other readers of the package.
std::string file_path(const py::object& path) {
    if (py::isinstance<py::str>(path) || py::isinstance<py::bytes>(path) ||
        py::isinstance<py::bytearray>(path)) {
        return path.cast<std::string>();
    }
    if (py::hasattr(path, "__fspath__")) {
        return py::module_::import("os").attr("fspath")(path).cast<std::string>();
    }
    throw py::type_error("path must be str, bytes or os.PathLike, not " +
                         py::str(py::type::handle_of(path).attr("__name__")).cast<std::string>());
}

}  // namespace

void bind_functions(py::module_& m) {
    m.def("recall_at_k", &tavrin_l2::recall_at_k, py::arg("result"), py::arg("gt_set"),
          py::arg("k"),
          "Entries of result found in gt_set, divided by k (by 1 when k <= 0). Every entry "
          "of both lists counts, so cut both to k: with a ground-truth row deeper than k "
          "(a file's top 100, say), pass truth[:k], or hits beyond the k nearest count too.");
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
    m.def(
        "read_bigann_groundtruth",
        [](const py::object& path, int32_t n_queries) {
            return tavrin_l2::read_bigann_groundtruth(file_path(path), n_queries);
        },
        py::arg("path"), py::arg("n_queries"),
        "Ground-truth ids from a file laid out record by record: int32 nq, int32 k, then "
        "for each query its k int32 ids directly followed by its k 4-byte distances (read "
        "and dropped). Returns min(nq, n_queries) rows of ids (all nq when n_queries <= 0); "
        "rows from the first incomplete record on are empty, and a file that cannot be "
        "opened gives []. This is not the big-ann-benchmarks layout (all ids, then all "
        "distances) that `tavrin-l2 groundtruth` and datasets.write_groundtruth write; "
        "read those with tavrin_l2.datasets.read_groundtruth. The two layouts have the "
        "same size, so neither reader can tell them apart.");
    // What the next parallel region of this thread will use: OMP_NUM_THREADS as the
    // runtime read it at load, or a later limit (threadpoolctl) on that same runtime.
    m.def("_omp_max_threads", [] { return omp_get_max_threads(); });
}

}  // namespace tavrin_l2::python
