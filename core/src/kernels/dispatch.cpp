#include "kernels/kernels.hpp"

namespace tavrin_l2::kernels {

std::vector<const KernelTable*> available_tables() {
    return {&scalar_table()};
}

const KernelTable& active_table() {
    // A function-local static is initialised once, thread-safely, on first use.
    static const KernelTable* const chosen = available_tables().back();
    return *chosen;
}

}  // namespace tavrin_l2::kernels
