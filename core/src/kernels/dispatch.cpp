#include "kernels/kernels.hpp"

namespace tavrin_l2::kernels {

std::vector<const KernelTable*> available_tables() {
    std::vector<const KernelTable*> tables{&scalar_table()};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) tables.push_back(&avx2_table());
    return tables;
}

const KernelTable& active_table() {
    // A function-local static is initialised once, thread-safely, on first use.
    static const KernelTable* const chosen = available_tables().back();
    return *chosen;
}

}  // namespace tavrin_l2::kernels
