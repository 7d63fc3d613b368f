// The hot loops of build and search, behind one table of function pointers so that
// the instruction set is chosen once per process, never inside a loop.
//
// Every kernel returns exactly the bits of the scalar reference: vector code puts
// several rows in the lanes of a register and keeps each row's sum in index order.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin_l2::kernels {

// Query-side constants of the lower bound; see bound.cpp.
struct BoundQuery {
    int32_t stage1_dim;
    const float* scales;  // stage1_dim quantisation steps
    const float* qproj;   // stage1_dim projections of the query
    float q_resid_norm;
    float q_quant_err;
    float q_norm_sq;
};

struct KernelTable {
    const char* name;
    // out[r] = l2_sq(rows + r*dim, q, dim) for r in [0, count).
    void (*l2_sq_rows)(const uint8_t* rows, int64_t count, int32_t dim, const float* q,
                       float* out);
    // out[r] = l2_sq(data + ids[r]*dim, q, dim) for r in [0, count).
    void (*l2_sq_gather)(const uint8_t* data, const int32_t* ids, int64_t count, int32_t dim,
                         const float* q, float* out);
    // out[r*stage1_dim + j] = sum over t of float(row r)[t] * proj[j*dim + t], in t order.
    void (*project_rows)(const uint8_t* rows, int64_t count, int32_t dim, const float* proj,
                         int32_t stage1_dim, float* out);
    // out[r] = lower bound of the vector with codes + r*stage1_dim, norms[r], resid_norms[r].
    void (*lower_bounds)(const int8_t* codes, const float* norms, const float* resid_norms,
                         int64_t count, const BoundQuery& bq, float* out);
};

// The plain loops that define every bit; the other levels are tested against it.
const KernelTable& scalar_table();

// Every level this CPU can run, scalar first.
std::vector<const KernelTable*> available_tables();

// The fastest available level, chosen on first use.
const KernelTable& active_table();

}  // namespace tavrin_l2::kernels
