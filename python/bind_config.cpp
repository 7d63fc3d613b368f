// Python class Config: its fields as attributes, a repr that shows them, and a pickle
// of them, so that a configuration travels wherever its user sends it (a Dask task, a
// worker building a shard, a saved experiment).
//
// The fields are listed once, in declaration order, in `for_each_field`: the
// attributes, the pickled tuple and the repr all come from that list, so a field
// added there travels and shows everywhere, and one left out of it is missing from
// all three (tests/python/test_records.py sets every attribute to a value other than
// its default and checks that it comes back).
#include <cstdint>
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "tavrin_l2/tavrin_l2.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {
namespace {

template <typename Visit>
void for_each_field(Visit&& visit) {
    visit("dim", &Config::dim);
    visit("stage1_dim", &Config::stage1_dim);
    visit("seed", &Config::seed);
    visit("k", &Config::k);
    visit("k1_fraction", &Config::k1_fraction);
    visit("k1_min", &Config::k1_min);
    visit("postfilter", &Config::postfilter);
    visit("n_threads", &Config::n_threads);
}

size_t field_count() {
    size_t count = 0;
    for_each_field([&](const char*, auto) { ++count; });
    return count;
}

py::tuple fields_of(const Config& config) {
    py::list values;
    for_each_field([&](const char*, auto member) { values.append(config.*member); });
    return py::tuple(values);
}

Config config_from(const py::tuple& values) {
    if (values.size() != field_count()) {
        throw py::value_error("a pickled Config holds " + std::to_string(field_count()) +
                              " fields, not " + std::to_string(values.size()));
    }
    Config config;
    size_t i = 0;
    for_each_field([&](const char*, auto member) {
        using Field = std::remove_reference_t<decltype(config.*member)>;
        config.*member = values[i++].template cast<Field>();
    });
    return config;
}

// Config(dim=128, stage1_dim=64, ...), each value as Python writes it.
std::string repr_of(const Config& config) {
    std::string out = "Config(";
    const char* separator = "";
    for_each_field([&](const char* name, auto member) {
        out += separator;
        out += name;
        out += "=";
        out += std::string(py::repr(py::cast(config.*member)));
        separator = ", ";
    });
    return out + ")";
}

}  // namespace

void bind_config(py::module_& m) {
    py::class_<Config> config(m, "Config");
    config.def(py::init<>());
    for_each_field([&](const char* name, auto member) { config.def_readwrite(name, member); });
    config.def("__repr__", &repr_of).def(py::pickle(&fields_of, &config_from));
    // Every protocol rebuilds it as protocol 2 does, a new instance and then its state:
    // protocols 0 and 1 would otherwise reach object.__new__, which a pybind11 class
    // answers by ending the process.
    config.def("__reduce__", [](const py::object& self) {
        return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                              py::make_tuple(py::type::of(self)),
                              fields_of(self.cast<const Config&>()));
    });
}

}  // namespace tavrin_l2::python
