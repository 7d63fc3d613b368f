// Which instruction-set level the kernels run at. Every level returns the same bits,
// so the choice changes speed only; by default it is the fastest level the CPU runs,
// chosen on first use. Selecting another level is for tests and debugging.
#pragma once

#include <string>
#include <vector>

namespace tavrin_l2 {

// Name of the level in use ("scalar", "avx2").
std::string simd_level();

// The levels this CPU can run, slowest first; "scalar" is always there.
std::vector<std::string> simd_levels();

// Makes `name` the level of every later call. Throws std::invalid_argument when this
// CPU cannot run it. Calls already running finish on the level they started with.
void set_simd_level(const std::string& name);

}  // namespace tavrin_l2
