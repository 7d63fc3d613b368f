// Switches for tests and debugging, not for applications.
#pragma once

namespace tavrin_l2::testing {

// With false, every search takes its plain path: every bound and every distance is
// computed in full. The answers are the same either way; tests compare the two paths
// on one index. The switch is process-wide and true by default.
void set_filters_enabled(bool enabled);
bool filters_enabled();

}  // namespace tavrin_l2::testing
