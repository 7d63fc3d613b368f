#include "kernels/cpu.hpp"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace tavrin_l2::kernels {
namespace {

// Linux's request for an extended state component (arch/x86/include/uapi/asm/prctl.h)
// and the component of the AMX tile data.
constexpr unsigned long kArchReqXcompPerm = 0x1023;
constexpr unsigned long kXfeatureXtiledata = 18;

bool bit(unsigned value, int b) { return (value >> b) & 1u; }

// XCR0, the register state the OS saves; only readable when the OS set OSXSAVE.
uint64_t xcr0() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

CpuFeatures read_features() {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.popcnt = bit(c, 23);
    f.avx = bit(c, 28);
    f.fma = bit(c, 12);
    const bool osxsave = bit(c, 27);
    unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = bit(b, 5);
        f.avx512f = bit(b, 16);
        f.avx512bw = bit(b, 30);
        f.avx512vl = bit(b, 31);
        f.avx512vnni = bit(c, 11);
        f.amx_tile = bit(d, 24);
        f.amx_int8 = bit(d, 25);
        const unsigned subleaves = a;
        if (subleaves >= 1) {
            __cpuid_count(7, 1, a, b, c, d);
            f.avx_vnni = bit(a, 4);
        }
    }
    if (osxsave) {
        const uint64_t x = xcr0();
        f.os_ymm = (x & 0x6) == 0x6;            // SSE and AVX state
        f.os_zmm = (x & 0xe0) == 0xe0;          // opmask, ZMM_Hi256, Hi16_ZMM
        f.os_tiles = (x & 0x60000) == 0x60000;  // XTILECFG, XTILEDATA
    }
    return f;
}

// Linux hands out the tile data state only to a process that asks for it; without
// the grant the first tile instruction faults.
bool tiles_granted() { return syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata) == 0; }

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = read_features();
    return features;
}

bool runs_avx2() {
    const CpuFeatures& f = cpu_features();
    return f.avx2 && f.popcnt && f.avx && f.os_ymm;
}

bool runs_avx512() {
    const CpuFeatures& f = cpu_features();
    return f.avx512f && f.avx512bw && f.avx512vl && f.os_ymm && f.os_zmm;
}

bool runs_amx() {
    const CpuFeatures& f = cpu_features();
    if (!(f.amx_tile && f.amx_int8 && f.os_tiles)) return false;
    static const bool granted = tiles_granted();
    return granted;
}

std::vector<std::pair<std::string, bool>> named_features() {
    const CpuFeatures& f = cpu_features();
    return {{"popcnt", f.popcnt},       {"avx", f.avx},
            {"avx2", f.avx2},           {"fma", f.fma},
            {"avx512f", f.avx512f},     {"avx512bw", f.avx512bw},
            {"avx512vl", f.avx512vl},   {"avx512_vnni", f.avx512vnni},
            {"avx_vnni", f.avx_vnni},   {"amx_tile", f.amx_tile},
            {"amx_int8", f.amx_int8},   {"os_ymm_state", f.os_ymm},
            {"os_zmm_state", f.os_zmm}, {"os_tile_state", f.os_tiles}};
}

}  // namespace tavrin_l2::kernels
