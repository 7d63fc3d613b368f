// Batches: many queries served by one pass over the database. Row i of the output
// equals the single search of query i with the configured k replaced by io.k.
#pragma once

#include "batch_pass.hpp"
#include "index_view.hpp"

namespace tavrin_l2::detail {

void exact_batch(const IndexView& index, const BatchIO& io);
void bounded_batch(const IndexView& index, const BatchIO& io);

}  // namespace tavrin_l2::detail
