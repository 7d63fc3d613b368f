/*
 * Holds two process-wide switches and one record per thread; the public testing functions forward
 * to them, so a test sets a switch, searches, then reads the record.
 */
#include "common/testing_hooks.hpp"

#include <atomic>

#include <tavrin_l2/testing.hpp>

namespace tavrin_l2::detail {
namespace {
// Relaxed access suffices for both flags: neither publishes other data.
std::atomic<bool> g_filters_enabled{true};
std::atomic<bool> g_walk_enabled{true};
}  // namespace

bool filters_enabled() { return g_filters_enabled.load(std::memory_order_relaxed); }
void set_filters_enabled(bool enabled) {
    g_filters_enabled.store(enabled, std::memory_order_relaxed);
}

bool walk_enabled() { return g_walk_enabled.load(std::memory_order_relaxed); }
void set_walk_enabled(bool enabled) { g_walk_enabled.store(enabled, std::memory_order_relaxed); }

FilterRecord& thread_filter_record() {
    thread_local FilterRecord record;
    return record;
}

}  // namespace tavrin_l2::detail

namespace tavrin_l2::testing {
void set_filters_enabled(bool enabled) { detail::set_filters_enabled(enabled); }
bool filters_enabled() { return detail::filters_enabled(); }
void set_walk_enabled(bool enabled) { detail::set_walk_enabled(enabled); }
bool walk_enabled() { return detail::walk_enabled(); }
// Call this on the thread that ran the search: another thread reads its own record, all false and
// zero until written.
FilterStats last_filter_stats() {
    const detail::FilterRecord& r = detail::thread_filter_record();
    return {r.filtered, r.rescanned, r.shortlisted, r.exact, r.walked};
}
}  // namespace tavrin_l2::testing
