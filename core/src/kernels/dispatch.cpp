#include <atomic>
#include <stdexcept>

#include <tavrin_l2/simd.hpp>

#include "kernels/kernels.hpp"

namespace tavrin_l2::kernels {
namespace {

// Null until first use; then the level every kernel call goes to. Each operation
// reads it once and keeps the table for its whole run.
std::atomic<const KernelTable*> g_active{nullptr};

}  // namespace

std::vector<const KernelTable*> available_tables() {
    std::vector<const KernelTable*> tables{&scalar_table()};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
        tables.push_back(&avx2_table());
    return tables;
}

const KernelTable& active_table() {
    const KernelTable* table = g_active.load(std::memory_order_acquire);
    if (table == nullptr) {
        // Racing first uses all pick the same table, so whichever store wins is right.
        static const KernelTable* const fastest = available_tables().back();
        const KernelTable* expected = nullptr;
        g_active.compare_exchange_strong(expected, fastest, std::memory_order_acq_rel);
        table = g_active.load(std::memory_order_acquire);
    }
    return *table;
}

void select_table(const KernelTable& table) { g_active.store(&table, std::memory_order_release); }

}  // namespace tavrin_l2::kernels

namespace tavrin_l2 {

std::string simd_level() { return kernels::active_table().name; }

std::vector<std::string> simd_levels() {
    std::vector<std::string> names;
    for (const kernels::KernelTable* t : kernels::available_tables()) names.emplace_back(t->name);
    return names;
}

void set_simd_level(const std::string& name) {
    for (const kernels::KernelTable* t : kernels::available_tables()) {
        if (name == t->name) {
            kernels::select_table(*t);
            return;
        }
    }
    std::string known;
    for (const std::string& level : simd_levels()) known += (known.empty() ? "" : ", ") + level;
    throw std::invalid_argument("unknown or unavailable SIMD level '" + name +
                                "' (this CPU runs: " + known + ")");
}

}  // namespace tavrin_l2
