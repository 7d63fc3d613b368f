// The Python object behind TavrinL2, shared by the files that bind its methods
// (bind_index.cpp for building and searching, bind_shard.cpp for a shard's side of
// the sharded search), and the checks and helpers every such method uses.
//
// Everything here lives in a named namespace, not an anonymous one: pybind11 knows a
// bound class by its C++ type, and each file must name the same `Index`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "leases.hpp"
#include "physical_memory.hpp"
#include "tavrin_l2/tavrin_l2.hpp"

namespace tavrin_l2::python {

// forcecast: any dtype or array-like is converted with numpy's unsafe casting;
// c_style: the core walks rows by pointer arithmetic, so strided views are copied.
using QueryArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using RowArray = pybind11::array_t<int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

inline constexpr const char* kBadQuery = "query must be float32 of length dim";
// One core index plus the Python object whose memory it reads on every search.
struct Index {
    explicit Index(const Config& config) : core(config) {}

    TavrinL2 core;
    pybind11::object database;
    // Searches reach this through a const Index, and still count themselves in.
    mutable Usage usage;
};

inline void check_queries(const Index& self, const QueryArray& queries) {
    if (queries.ndim() != 2 || queries.shape(1) != self.core.dim()) {
        throw std::runtime_error(kBadQuery);
    }
}

inline void check_query(const Index& self, const QueryArray& query) {
    if (query.ndim() != 1 || query.shape(0) != self.core.dim()) {
        throw std::runtime_error(kBadQuery);
    }
}

// The rows of the index a search sees: 0 before a build.
inline int64_t rows_of(const Index& self) {
    return self.core.built() ? self.core.num_vectors() : 0;
}

// A numpy array of the given shape holding a copy of v.
template <typename T>
pybind11::array_t<T> array_of(const std::vector<T>& v, std::vector<pybind11::ssize_t> shape) {
    pybind11::array_t<T> a(shape);
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// A vector's copy as a one-dimensional array.
template <typename T>
pybind11::array_t<T> to_array(const std::vector<T>& v) {
    return array_of(v, {static_cast<pybind11::ssize_t>(v.size())});
}

}  // namespace tavrin_l2::python
