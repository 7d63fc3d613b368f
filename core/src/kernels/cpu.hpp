// What this CPU and its operating system let the kernel levels use. A level is chosen
// only when every check it needs passes: the CPU has the instructions (CPUID), the OS
// saves the registers they use across context switches (XCR0), and, for AMX, Linux
// has granted the process the tile state (arch_prctl ARCH_REQ_XCOMP_PERM). Read once.
//
// This file is compiled for the baseline x86-64: nothing of a level runs before its
// check.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavrin_l2::kernels {

struct CpuFeatures {
    // Instructions, from CPUID.
    bool popcnt = false, avx = false, avx2 = false, fma = false;
    bool avx512f = false, avx512bw = false, avx512vl = false, avx512vnni = false;
    bool avx_vnni = false, amx_tile = false, amx_int8 = false;
    // Register state the OS saves, from XCR0: YMM (AVX), ZMM and mask registers
    // (AVX-512), tiles (AMX).
    bool os_ymm = false, os_zmm = false, os_tiles = false;
};

const CpuFeatures& cpu_features();

// Whether each kind of level can run here.
bool runs_avx2();    // AVX2 and POPCNT, YMM state saved
bool runs_avx512();  // AVX-512 F, BW and VL, YMM and ZMM state saved
bool runs_amx();     // AMX tiles and INT8, tile state saved and granted to this process

// The features by name, in a fixed order, for reports (`tavrin-l2 info`).
std::vector<std::pair<std::string, bool>> named_features();

}  // namespace tavrin_l2::kernels
