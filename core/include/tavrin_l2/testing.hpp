// Switches for tests and debugging, not for applications.
#pragma once

namespace tavrin_l2::testing {

// With false, every search takes its plain path: every bound and every distance is
// computed in full. The answers are the same either way; tests compare the two paths
// on one index. The switch is process-wide and true by default.
void set_filters_enabled(bool enabled);
bool filters_enabled();

// With false, the re-rank of the bounded search computes the distance of every
// candidate instead of stopping early once no candidate left can enter the answer.
// Same answers; process-wide, true by default.
void set_walk_enabled(bool enabled);
bool walk_enabled();

// What the filters did in the calling thread's last single-query search: whether it
// took a filtered path, how many rows made a shortlist, and how many rows had their
// exact bound or distance computed because the filter could not decide them, and how
// many candidates the re-rank computed a distance for. A batch that answered queries
// through their bounds leaves, in the calling thread, the sums over those queries.
struct FilterStats {
    bool filtered = false;
    bool rescanned = false;  // its start cut, estimated from a sample, missed: it scanned twice
    int64_t shortlisted = 0;
    int64_t exact = 0;
    int64_t walked = 0;  // candidates the re-rank computed a distance for
};
FilterStats last_filter_stats();

}  // namespace tavrin_l2::testing
