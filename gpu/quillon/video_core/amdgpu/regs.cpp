/*
 * Builds the register file's reset state: every register zeroed, then an 85-value table copied
 * over registers 0xA080 to 0xA0D4, then single registers and one run of four set one by one.
 */
#include "video_core/amdgpu/regs.h"

#include <algorithm>

namespace AmdGpu {
namespace {

/// Registers 0xA080 to 0xA0D4.
constexpr std::array<u32, 85> REG_ARRAY_DEFAULT = [] {
    // The running index fills the table in order: 4 + 8 + 8 + 32 + 32 + 1 = 85 entries, exactly
    // the array size.
    std::array<u32, 85> a{};
    u32 i = 0;
    for (u32 v : {0x00000000u, 0x80000000u, 0x40004000u, 0xDEADBEEFu}) {
        a[i++] = v;
    }
    for (int pair = 0; pair < 4; ++pair) {
        a[i++] = 0x00000000;
        a[i++] = 0x40004000;
    }
    for (u32 v : {0xAA99AAAAu, 0x00000000u, 0xDEADBEEFu, 0xDEADBEEFu, 0x80000000u, 0x40004000u,
                  0x00000000u, 0x00000000u}) {
        a[i++] = v;
    }
    for (int pair = 0; pair < 16; ++pair) {
        a[i++] = 0x80000000;
        a[i++] = 0x40004000;
    }
    for (int pair = 0; pair < 16; ++pair) {
        a[i++] = 0x00000000;
        a[i++] = 0x3F800000;
    }
    a[i++] = 0x2A00161A;
    return a;
}();
// Fails to compile if the groups above stop adding up to 85 values.
static_assert(REG_ARRAY_DEFAULT[84] == 0x2A00161A);

} // namespace

void Regs::SetDefaults() {
    // Zeroing must come first, so that every register not set below reads 0.
    reg_array.fill(0);
    std::copy(REG_ARRAY_DEFAULT.begin(), REG_ARRAY_DEFAULT.end(), reg_array.begin() + 0xA080);
    reg_array[0xA00D] = 0x40004000;
    reg_array[0xA1B6] = 0x00000002;
    reg_array[0xA204] = 0x00090000;
    reg_array[0xA205] = 0x00000004;
    reg_array[0xA295] = 0x00000100;
    reg_array[0xA296] = 0x00000080;
    reg_array[0xA297] = 0x00000002;
    reg_array[0xA2AA] = 0x00001000;
    reg_array[0xA2F7] = 0x00001000;
    reg_array[0xA2F9] = 0x00000005;
    // Inclusive bound: sets 0xA2FA through 0xA2FD, four registers.
    for (u32 r = 0xA2FA; r <= 0xA2FD; ++r) {
        reg_array[r] = 0x3F800000;
    }
    reg_array[0xA316] = 0x0000000E;
    reg_array[0xA317] = 0x00000010;
}

} // namespace AmdGpu
