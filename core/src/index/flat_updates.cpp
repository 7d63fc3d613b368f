// Rows added to, deleted from and compacted out of a built flat index, without a
// rebuild: the index after each is the one a build with the same steps gives the same
// rows (docs/api.md says when a rebuild pays instead).
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include <tavrin_l2/tavrin_l2.hpp>

#include "index/encoding.hpp"
#include "index/flat_state.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2 {
namespace {

void check_built(bool built, const char* what) {
    if (!built)
        throw std::logic_error(std::string(what) + ": the index is not built; build it first");
}

}  // namespace

void TavrinL2::add(const uint8_t* data, int32_t n_total) {
    check_built(built_, "add");
    const int32_t dim = config_.dim;
    detail::check_grown_base(data, n_total, data_, n_, dim);
    const int64_t old_n = n_, count = n_total - n_;
    const int64_t R = std::max(config_.stage1_dim, 0);
    detail::Encoding& e = state_->enc;
    detail::MoreRows more = detail::encode_more_rows(kernels::active_table(), e, dim,
                                                     config_.stage1_dim, data + old_n * dim, count);

    // The arrays grow in place where the allocator can; a mapped index's are copied
    // into memory first.
    const int64_t old_words = (old_n + 63) / 64, words = (old_n + count + 63) / 64;
    e.codes.resize((old_n + count) * R);
    e.norms.resize(old_n + count);
    e.resid_norms.resize(old_n + count);
    e.loose_rows.resize(words);
    if (count > 0) {
        std::memcpy(e.codes.mutable_data() + old_n * R, more.codes.data(), size_t(count * R));
        std::memcpy(e.norms.mutable_data() + old_n, more.norms.data(), size_t(count) * 4);
        std::memcpy(e.resid_norms.mutable_data() + old_n, more.resid_norms.data(),
                    size_t(count) * 4);
    }
    uint64_t* loose = e.loose_rows.mutable_data();
    std::fill(loose + old_words, loose + words, uint64_t(0));
    for (int64_t r = 0; r < count; ++r)
        if ((more.clamped[size_t(r / 64)] >> (r % 64)) & 1u)
            loose[(old_n + r) / 64] |= uint64_t(1) << ((old_n + r) % 64);
    e.max_norm = std::max(e.max_norm, more.max_norm);
    const float old_floor = e.loose_resid_floor;
    e.max_resid_norm = std::max(e.max_resid_norm, more.max_resid_norm);
    // A larger residual norm raises the floor, which may make old rows loose too.
    const bool floor_rises = e.max_resid_norm / 16.0f != old_floor;
    detail::mark_loose_rows(e, floor_rises ? 0 : old_n);

    state_->deleted.grow_to(n_total);
    if (state_->base && data != state_->base->data()) state_->base.reset();
    data_ = data;
    n_ = n_total;
}

int64_t TavrinL2::delete_rows(const int32_t* rows, int64_t count) {
    check_built(built_, "delete");
    return state_->deleted.mark(rows, count, n_);
}

std::shared_ptr<const void> TavrinL2::held_base() const { return state_->base; }

int64_t TavrinL2::deleted_count() const { return state_->deleted.count(); }

bool TavrinL2::is_deleted(int32_t row) const {
    return row >= 0 && row < n_ && state_->deleted.has(row);
}

std::vector<int32_t> TavrinL2::deleted_rows() const { return state_->deleted.sorted(); }

const uint8_t* TavrinL2::live_mask() const { return state_->deleted.live_mask(); }

std::vector<int32_t> TavrinL2::compact(const uint8_t* compacted) {
    check_built(built_, "compact");
    const int32_t dim = config_.dim;
    std::vector<int32_t> kept;
    kept.reserve(size_t(n_ - state_->deleted.count()));
    for (int32_t i = 0; i < n_; ++i)
        if (!state_->deleted.has(i)) kept.push_back(i);
    const int64_t m = int64_t(kept.size());
    // The new base must hold the live rows in order: the codes are theirs.
    if (compacted != data_ || m != n_) {
        for (int64_t p = 0; p < m; ++p)
            if (std::memcmp(compacted + p * dim, data_ + int64_t(kept[size_t(p)]) * dim,
                            size_t(std::max(dim, 0))) != 0)
                throw std::invalid_argument(
                    "compact takes the base without its deleted rows: its row " +
                    std::to_string(p) + " is not row " + std::to_string(kept[size_t(p)]) +
                    " of the index's base");
    }
    auto next = std::make_unique<State>();
    next->enc = detail::select_rows(state_->enc, config_.stage1_dim, kept.data(), m);
    if (state_->base && compacted == state_->base->data()) next->base = state_->base;
    state_ = std::move(next);
    data_ = compacted;
    n_ = int32_t(m);
    return kept;
}

}  // namespace tavrin_l2
