// The switch that sends every search down its plain path, and each thread's record of
// what the filters did in its last search: for tests and benchmarks, which compare
// the two paths on one index and count the rows the filters left undecided.
#pragma once

#include <cstdint>

namespace tavrin_l2::detail {

// Searches take the filtered paths unless this is switched off.
bool filters_enabled();
void set_filters_enabled(bool enabled);

// The re-rank walks its candidates with the early stop unless this is switched off.
bool walk_enabled();
void set_walk_enabled(bool enabled);

struct FilterRecord {
    bool filtered = false;
    bool rescanned = false;  // a start cut from a sample missed and the scan ran again
    int64_t shortlisted = 0;
    int64_t exact = 0;
    int64_t walked = 0;  // candidates the re-rank computed a distance for
};
FilterRecord& thread_filter_record();

}  // namespace tavrin_l2::detail
