// A database as the core reads it: rows of uint8, C-contiguous, for both index kinds'
// builds. A C-contiguous uint8 ndarray is used untouched; anything else goes through
// numpy's unsafe cast (it is defined, and callers may rely on it), and when that cast
// changed values the caller is told how many and what to do instead.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace tavrin_l2::python {

// forcecast: any dtype or array-like is converted with numpy's unsafe casting;
// c_style: the core walks rows by pointer arithmetic, so strided views are copied.
using DatabaseArray =
    pybind11::array_t<uint8_t, pybind11::array::c_style | pybind11::array::forcecast>;

inline constexpr const char* kExpected2D = "expected 2D uint8 array (n, dim)";

// The database as the core reads it, and what converting it changed.
struct Database {
    DatabaseArray rows;
    std::string cast_warning;  // empty when no value changed
};

// Checks the shape ((n, dim), n within 32 bits) before counting changed values;
// `method` names the caller in messages.
Database database_rows(const pybind11::object& arr, const char* method, int32_t dim);

// Issues the UserWarning of a cast that changed values, if any.
void warn_about_cast(const Database& db);

}  // namespace tavrin_l2::python
