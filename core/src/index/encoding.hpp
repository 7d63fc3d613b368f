// Everything a build derives from the rows for the lower bounds: the seeded basis, the
// quantisation steps, each row's codes and two norms, and what the early stop needs
// to trust them. Both index kinds build it the same way, so a row gets the same codes
// and bounds in either.
#pragma once

#include <cstdint>

#include <tavrin_l2/tavrin_l2.hpp>

#include "common/stored_array.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

// Built in memory of its own; a loaded index reads its per-row arrays where they lie
// in the file (common/stored_array.hpp).
struct Encoding {
    StoredArray<float> proj;           // stage1_dim x dim
    StoredArray<float> scales;         // stage1_dim quantisation steps
    StoredArray<int8_t> codes;         // n x stage1_dim
    StoredArray<float> resid_norms;    // n
    StoredArray<float> norms;          // n
    StoredArray<uint64_t> loose_rows;  // one bit a row, (n + 63) / 64 words
    float max_norm = 0.0f, max_resid_norm = 0.0f;
    double basis_defect = 0.0;
    float loose_resid_floor = 0.0f;
};

// Checks the configuration and the given steps (null: fixed from the first rows),
// then encodes n rows of config.dim bytes on the kernel level `kt`, on the basis drawn
// from config.seed or, when `basis` is given, on its config.stage1_dim rows of
// config.dim floats. Throws what the flat index's build documents: invalid_argument
// for a stage1_dim above 64 or below 0 and for unusable steps, bad_array_new_length
// for a negative n.
Encoding encode_rows_of(const kernels::KernelTable& kt, const Config& config, const uint8_t* data,
                        int32_t n, const float* steps, const float* basis = nullptr);

// Sets the floor below which a residual norm makes a row loose from max_resid_norm,
// and sets the loose bit of every row from `first` on whose residual norm is below it
// (bits already set stay: a clamped row is loose whatever its norm). A floor only
// rises as rows are added, so after an add only the new rows need the pass, unless
// the floor rose.
void mark_loose_rows(Encoding& e, int64_t first);

// What an add checks of the grown base it is given: at least the n rows of the index,
// beginning with them (by the fingerprint a file keeps, at a cost that does not grow
// with the base). std::invalid_argument otherwise.
void check_grown_base(const uint8_t* grown, int32_t n_total, const uint8_t* rows, int32_t n,
                      int32_t dim);

// The encoding of `count` more rows of dim bytes with the basis and steps of `e`:
// exactly what a build with those steps gives them. `clamped` holds one bit a row
// (bit r % 64 of word r / 64) for the rows with a clamped code.
struct MoreRows {
    StoredArray<int8_t> codes;
    StoredArray<float> norms, resid_norms;
    std::vector<uint64_t> clamped;
    float max_norm = 0.0f, max_resid_norm = 0.0f;
};
MoreRows encode_more_rows(const kernels::KernelTable& kt, const Encoding& e, int32_t dim,
                          int32_t stage1_dim, const uint8_t* rows, int64_t count);

// The encoding of the rows at slots[0 .. count) of `e`, in that order, with the largest
// norms, the floor and the loose bits such an encoding of just those rows has.
Encoding select_rows(const Encoding& e, int32_t stage1_dim, const int32_t* slots, int64_t count);

}  // namespace tavrin_l2::detail
