// The private keywords of every search, for tests and benchmarks: `_filters` and
// `_walk` switch the fast paths of this one call off (same answers), and `_stats`, a
// dict, receives what the filters did in it. Nothing outlives the call.
#pragma once

#include <pybind11/pybind11.h>

#include "tavrin_l2/tavrin_l2.hpp"

namespace tavrin_l2::python {

class CallOptions {
public:
    CallOptions(bool filters, bool walk, const pybind11::object& stats) : sink_(stats) {
        if (!sink_.is_none() && !pybind11::isinstance<pybind11::dict>(sink_))
            throw pybind11::type_error("_stats must be a dict");
        options_.filters = filters;
        options_.walk = walk;
        if (!sink_.is_none()) options_.stats = &stats_;
    }
    const SearchOptions& options() const { return options_; }

    // Writes the statistics into the caller's dict; call with the interpreter lock held.
    void report() const {
        if (sink_.is_none()) return;
        pybind11::dict d = sink_.cast<pybind11::dict>();
        d["filtered"] = stats_.filtered;
        d["rescanned"] = stats_.rescanned;
        d["shortlisted"] = stats_.shortlisted;
        d["exact"] = stats_.exact;
        d["walked"] = stats_.walked;
    }

private:
    pybind11::object sink_;
    SearchStats stats_;
    SearchOptions options_;
};

}  // namespace tavrin_l2::python
