// A range search that reads only the rows its bounds cannot rule out: one pass over
// the codes (72 bytes a row by default, against the row's 128), then exact distances
// for the rows whose certified bound allows a distance within the radius.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "index_view.hpp"
#include "row_set.hpp"

namespace tavrin_l2::detail {

// The (distance, row) keys of every row whose distance is at most radius_sq,
// ascending, as keys_within gives them; nullopt when the bounds would leave too many
// rows to read (a scan is then cheaper) or cannot be certified for this query
// (docs/exactness.md §8.4).
std::optional<std::vector<uint64_t>> keys_within_by_bounds(const IndexView& index,
                                                           const float* query, float radius_sq,
                                                           const RowSet& rows);

}  // namespace tavrin_l2::detail
