// Which instruction-set level the kernels run at. Every level returns the same bits,
// so the choice changes speed only; by default it is the fastest level the CPU runs,
// chosen on first use. Selecting another level is for tests and debugging.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavrin_l2 {

// Name of the level in use ("scalar", "avx2").
std::string simd_level();

// The levels this CPU can run, slowest first; "scalar" is always there.
std::vector<std::string> simd_levels();

// Every level the library has, slowest first: its name, what it needs of the CPU and
// the OS, and whether this machine has it.
struct SimdLevelSupport {
    std::string name;
    std::string needs;
    bool runs_here = false;
};
std::vector<SimdLevelSupport> simd_level_support();

// What the CPU and the OS offer that the level checks read (CPUID and XCR0), by name
// in a fixed order: instructions ("avx2", "avx512bw", "amx_int8", ...) and the register
// state the OS saves ("os_zmm_state", ...).
std::vector<std::pair<std::string, bool>> cpu_features();

// Makes `name` the level of every later call. Throws std::invalid_argument when this
// CPU cannot run it. Calls already running finish on the level they started with:
// each fetches its level once.
void set_simd_level(const std::string& name);

}  // namespace tavrin_l2
