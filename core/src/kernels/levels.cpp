// The kernel levels, slowest first, and the one in use. A level starts as a copy of
// the level below and overrides the slots it speeds up, so a new level fills only
// what it makes faster and every other slot falls back to the level below. A level is
// offered only when this CPU passes its check (kernels/cpu.hpp); its table is built
// here, in code compiled for the baseline, so no instruction of a level runs before
// that check.
#include <atomic>
#include <stdexcept>

#include <tavrin_l2/simd.hpp>

#include "kernels/avx2.hpp"
#include "kernels/cpu.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::kernels {
namespace {

KernelTable avx2_over(KernelTable t) {
    t.name = "avx2";
    t.l2_sq_rows = avx2::l2_sq_rows;
    t.l2_sq_gather = avx2::l2_sq_gather;
    t.l2_sq_rows_u8 = avx2::l2_sq_rows_u8;
    t.l2_sq_gather_u8 = avx2::l2_sq_gather_u8;
    t.row_dots = avx2::row_dots;
    t.row_sq_norms = avx2::row_sq_norms;
    t.project_rows = avx2::project_rows;
    t.encode_rows = avx2::encode_rows;
    t.lower_bounds = avx2::lower_bounds;
    t.code_dots = avx2::code_dots;
    t.approx_bounds = avx2::approx_bounds;
    t.approx_distances = avx2::approx_distances;
    t.pair_dots = avx2::pair_dots;
    t.bound_tails = avx2::bound_tails;
    t.distance_tails = avx2::distance_tails;
    t.byte_distance_tails = avx2::byte_distance_tails;
    t.nonzero_rows = avx2::nonzero_rows;
    t.blocked_sq_distances = avx2::blocked_sq_distances;
    return t;
}

const KernelTable& avx2_level() {
    static const KernelTable table = avx2_over(scalar_table());
    return table;
}

bool always() { return true; }

struct Level {
    const char* name;
    const char* needs;  // what the check asks of the CPU and the OS, for reports
    bool (*runs_here)();
    const KernelTable& (*table)();
};

// Constant data (function pointers and literals): nothing runs to set it up.
constexpr Level kLevels[] = {
    {"scalar", "x86-64", always, scalar_table},
    {"avx2", "AVX2 and POPCNT, with the YMM state saved by the OS", runs_avx2, avx2_level},
};

// Null until first use; then the level every kernel call goes to. Each operation
// reads it once and keeps the table for its whole run.
std::atomic<const KernelTable*> g_active{nullptr};

}  // namespace

std::vector<const KernelTable*> available_tables() {
    std::vector<const KernelTable*> tables;
    for (const Level& level : kLevels)
        if (level.runs_here()) tables.push_back(&level.table());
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

std::vector<SimdLevelSupport> simd_level_support() {
    std::vector<SimdLevelSupport> out;
    for (const kernels::Level& level : kernels::kLevels)
        out.push_back({level.name, level.needs, level.runs_here()});
    return out;
}

std::vector<std::pair<std::string, bool>> cpu_features() { return kernels::named_features(); }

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
