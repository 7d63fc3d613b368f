// The Python object behind PartitionedIndex, shared by the files that bind its methods
// (bind_partitioned.cpp for building and searching, bind_index_files.cpp for saving,
// loading and updating it). In a named namespace: pybind11 knows a bound class by its
// C++ type, and each file must name the same one.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#include "leases.hpp"
#include "tavrin_l2/partitioned.hpp"

namespace tavrin_l2::python {

// One core index plus the Python object whose memory it reads on every search.
struct Partitioned {
    Partitioned(const Config& config, int32_t n_lists, const PartitionTraining& training)
        : core(config, n_lists, training) {}
    PartitionedIndex core;
    pybind11::object database;
    mutable Usage usage;
};

// The rows of the index a search sees: 0 before a build.
inline int64_t rows_of(const Partitioned& self) {
    return self.core.built() ? self.core.num_vectors() : 0;
}

}  // namespace tavrin_l2::python
