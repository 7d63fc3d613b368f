#include "database_intake.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace py = pybind11;

namespace tavrin_l2::python {
namespace {

// Values of one dtype that the cast to uint8 changes: outside 0..255 (wrapped),
// fractional (truncated) or NaN. One read of each value, through the strides, so a
// view is checked where it lies; memcpy because numpy arrays may be unaligned.
template <typename T>
int64_t count_changed_by_cast(const py::array& a) {
    const auto* base = static_cast<const char*>(a.data());
    const py::ssize_t rows = a.shape(0), cols = a.shape(1);
    const py::ssize_t row_stride = a.strides(0), col_stride = a.strides(1);
    int64_t changed = 0;
    for (py::ssize_t r = 0; r < rows; ++r) {
        const char* row = base + r * row_stride;
        for (py::ssize_t c = 0; c < cols; ++c) {
            T v;
            std::memcpy(&v, row + c * col_stride, sizeof(T));
            if constexpr (std::is_floating_point_v<T>) {
                changed += !(v >= T(0) && v <= T(255) && v == std::trunc(v));
            } else if constexpr (std::is_signed_v<T>) {
                changed += v < 0 || v > 255;
            } else {
                changed += v > 255;
            }
        }
    }
    return changed;
}

// How many values of the 2-D array `source` differ in `converted`, its uint8 cast;
// -1 when source is not numeric (strings, objects), whose casts numpy defines by
// parsing or calling int() and which are not checked.
int64_t count_changed(const py::array& source, const py::array& converted) {
    const py::dtype dt = source.dtype();
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    const bool native = dt.byteorder() == '=' || dt.byteorder() == '|';
    if (kind == 'b' || (kind == 'u' && size == 1)) return 0;
    if (native && kind == 'i') {
        switch (size) {
            case 1: return count_changed_by_cast<int8_t>(source);
            case 2: return count_changed_by_cast<int16_t>(source);
            case 4: return count_changed_by_cast<int32_t>(source);
            case 8: return count_changed_by_cast<int64_t>(source);
        }
    }
    if (native && kind == 'u') {
        switch (size) {
            case 2: return count_changed_by_cast<uint16_t>(source);
            case 4: return count_changed_by_cast<uint32_t>(source);
            case 8: return count_changed_by_cast<uint64_t>(source);
        }
    }
    if (native && kind == 'f' && size == 4) return count_changed_by_cast<float>(source);
    if (native && kind == 'f' && size == 8) return count_changed_by_cast<double>(source);
    if (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c') return -1;
    // The rare numeric rest (half and extended floats, complex, swapped byte order):
    // numpy compares the cast with the original, NaN and imaginary parts included.
    const py::module_ np = py::module_::import("numpy");
    return np.attr("count_nonzero")(converted.attr("__ne__")(source)).cast<int64_t>();
}

}  // namespace

// A C-contiguous uint8 ndarray is used untouched, without a pass over it; anything else
// goes through numpy's unsafe cast, as forcecast gives it. That cast stays (it is
// defined, and callers may rely on it), but when it changed values the caller is told
// how many and what to do instead. Shapes are checked before the values are counted.
Database database_rows(const py::object& arr, const char* method, int32_t dim) {
    Database db;
    const bool as_it_is = DatabaseArray::check_(arr);
    if (as_it_is) {
        db.rows = DatabaseArray::ensure(arr);
    } else {
        const py::module_ np = py::module_::import("numpy");
        // numpy's own note on casting NaN or floats beyond the range says less than the
        // warning below, so it is held back.
        py::object quiet = np.attr("errstate")(py::arg("all") = "ignore");
        quiet.attr("__enter__")();
        db.rows = DatabaseArray::ensure(arr);
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        // A TypeError, as when the argument caster converted and refused it.
        if (!db.rows) {
            throw py::type_error(
                std::string(method) + "(): cannot convert " +
                py::str(py::type::handle_of(arr).attr("__name__")).cast<std::string>() +
                " to a uint8 array");
        }
    }
    const DatabaseArray& rows = db.rows;
    if (rows.ndim() != 2 || rows.shape(0) > std::numeric_limits<int32_t>::max() ||
        rows.shape(1) != dim) {
        throw std::runtime_error(kExpected2D);
    }
    if (as_it_is || rows.size() == 0) return db;
    const py::module_ np = py::module_::import("numpy");
    const auto source =
        (py::isinstance<py::array>(arr) ? arr : np.attr("asarray")(arr)).cast<py::array>();
    if (source.ndim() != 2) return db;
    const int64_t changed = count_changed(source, rows);
    if (changed <= 0) return db;
    db.cast_warning =
        std::string(method) + ": " + std::to_string(changed) + " of the " +
        std::to_string(source.size()) + " values of this " +
        py::str(source.dtype()).cast<std::string>() +
        " database are not whole numbers 0..255, so numpy's cast to uint8 wrapped or truncated "
        "them (int8 -1 becomes 255, 300.7 becomes 44, 0.73 becomes 0) and the index searches "
        "other vectors. "
        "Vectors of another range (float embeddings, values in 0..1): rows, qmap = "
        "tavrin_l2.datasets.quantize_uint8(rows) scales them into 0..255 and returns the map "
        "to apply to the queries, qmap(queries). "
        "int8 vectors keep every squared L2 distance when rows and queries are shifted by "
        "+128: build from tavrin_l2.datasets.int8_to_uint8(rows) and search with queries + 128.";
    return db;
}

void warn_about_cast(const Database& db) {
    if (db.cast_warning.empty()) return;
    // stacklevel 1 from a builtin names the Python line that called it.
    if (PyErr_WarnEx(PyExc_UserWarning, db.cast_warning.c_str(), 1) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace tavrin_l2::python
