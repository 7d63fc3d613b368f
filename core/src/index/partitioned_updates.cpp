// A partitioned index's rows added, deleted and compacted (partition/update.cpp), and
// an index taken over from a loaded file.
#include <stdexcept>
#include <string>

#include <tavrin_l2/partitioned.hpp>

#include "partition/state.hpp"
#include "partition/update.hpp"

namespace tavrin_l2 {
namespace {

// Runs before an update uses state_, so an add, delete or compact on an index that was never built
// ends in std::logic_error naming that operation.
void check_built(bool built, const char* what) {
    if (!built)
        throw std::logic_error(std::string(what) +
                               ": the partitioned index is not built; build it first");
}

}  // namespace

const uint8_t* PartitionedIndex::data() const { return state_->data; }
std::shared_ptr<const void> PartitionedIndex::held_base() const { return state_->base; }

void PartitionedIndex::adopt(std::unique_ptr<State> state) {
    // n is read before the move, because state is null once state_ has taken ownership.
    n_ = state->n;
    state_ = std::move(state);
    // No build ran in this process for an adopted state, so its times are zero.
    build_seconds_ = 0.0;
    build_times_ = {};
    built_ = true;
}

void PartitionedIndex::add(const uint8_t* data, int32_t n_total) {
    check_built(built_, "add");
    State& s = *state_;
    // Runs first, while s still describes the old rows, so a throw here leaves the index
    // unchanged.
    detail::check_grown_base(data, n_total, s.data, s.n, s.dim);
    detail::add_rows(kernels::active_table(), config_, s, data, n_total);
    s.deleted.grow_to(n_total);
    // Released only after the calls above, which are given the old state. A caller who passes the
    // held buffer itself keeps it alive.
    if (s.base && data != s.base->data()) s.base.reset();
    n_ = n_total;
}

int64_t PartitionedIndex::delete_rows(const int32_t* rows, int64_t count) {
    check_built(built_, "delete");
    return state_->deleted.mark(rows, count, n_);
}

int64_t PartitionedIndex::deleted_count() const { return state_->deleted.count(); }

bool PartitionedIndex::is_deleted(int32_t row) const {
    // The range test comes first, so has() sees only rows from 0 to n_ - 1; with n_ = 10, rows -1
    // and 10 give false.
    return row >= 0 && row < n_ && state_->deleted.has(row);
}

std::vector<int32_t> PartitionedIndex::deleted_rows() const { return state_->deleted.sorted(); }

const uint8_t* PartitionedIndex::live_mask() const { return state_->deleted.live_mask(); }

std::vector<int32_t> PartitionedIndex::compact(const uint8_t* compacted) {
    check_built(built_, "compact");
    State& s = *state_;
    std::vector<int32_t> kept = detail::compact_rows(config_, s, compacted);
    if (s.base && compacted != s.base->data()) s.base.reset();
    // Read after compact_rows, which leaves the new row count in s.n.
    n_ = s.n;
    return kept;
}

}  // namespace tavrin_l2
