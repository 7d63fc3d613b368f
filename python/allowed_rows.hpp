// The `allowed=` argument of the searches: None (every row), a boolean mask of one
// entry per row, or an array of row ids. Converted once per call into the mask of n
// bytes the core reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace tavrin_l2::python {

// Integer arrays are row ids, as numpy reads them when indexing, and an id list may
// repeat ids on purpose. But n integers that are all 0 or 1 are almost surely a mask
// that lost its dtype on the way (np.where(cond, 1, 0), a mask read back from a file),
// which would quietly search rows 0 and 1 only: said, and searched as given.
inline void warn_integer_mask(int64_t n, const std::string& dtype) {
    const std::string text =
        "allowed: this " + dtype + " array of length " + std::to_string(n) +
        ", the index's row count, holds only 0s and 1s: it is taken as row ids, so the search "
        "looks at rows 0 and 1 alone. If it is a mask stored as integers, pass a boolean array: "
        "allowed.astype(bool)";
    // stacklevel 1 from a builtin names the Python line that called the search.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw pybind11::error_already_set();
}

inline std::optional<pybind11::array_t<uint8_t>> allowed_mask(const pybind11::object& allowed,
                                                              int64_t n) {
    namespace py = pybind11;
    if (allowed.is_none()) return std::nullopt;
    py::array arr = py::array::ensure(allowed);
    if (!arr) throw py::type_error("allowed must be a boolean mask or an array of row ids");
    const char kind = arr.dtype().kind();
    if (arr.ndim() != 1)
        throw py::value_error("allowed must be one-dimensional: a boolean mask of length " +
                              std::to_string(n) + " or an array of row ids");
    if (kind == 'b') {
        if (arr.shape(0) != n)
            throw py::value_error("allowed mask has length " + std::to_string(arr.shape(0)) +
                                  "; the index has " + std::to_string(n) + " rows");
        // numpy stores a bool as one byte, 0 or 1, so a contiguous mask is read where it
        // lies (the view keeps it alive); only a strided one is copied.
        if (arr.itemsize() == 1 && (arr.flags() & py::array::c_style))
            return py::array_t<uint8_t>({n}, {py::ssize_t(1)},
                                        static_cast<const uint8_t*>(arr.data()), arr);
        return py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(arr);
    }
    py::array_t<uint8_t> mask(n);
    std::fill(mask.mutable_data(), mask.mutable_data() + n, uint8_t(0));
    if (arr.size() == 0) return mask;  // an empty list is empty whatever dtype numpy gave it
    if (kind != 'i' && kind != 'u')
        throw py::type_error(std::string("allowed must be a boolean mask or integer row ids, ") +
                             "not an array of dtype " + std::string(py::str(arr.dtype())));
    const auto ids = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
    if (!ids) throw py::value_error("allowed row ids must fit in 64 bits");
    uint8_t* m = mask.mutable_data();
    bool zeros_and_ones = true;
    for (py::ssize_t p = 0; p < ids.size(); ++p) {
        const int64_t row = ids.data()[p];
        if (row < 0 || row >= n)
            throw py::value_error("allowed row id " + std::to_string(row) + " is outside [0, " +
                                  std::to_string(n) + ")");
        zeros_and_ones &= row <= 1;
        m[row] = 1;
    }
    if (ids.size() == n && n > 2 && zeros_and_ones)
        warn_integer_mask(n, std::string(py::str(arr.dtype())));
    return mask;
}

inline const uint8_t* mask_data(const std::optional<pybind11::array_t<uint8_t>>& mask) {
    return mask ? mask->data() : nullptr;
}

}  // namespace tavrin_l2::python
