// libFuzzer target: guest GCN code through the recompiler. The input is a small header (stage,
// user-data register count, allocated vector registers), sixteen user-data words, then the code.
// A shader is refused (an exception, as the pipeline cache catches, or one of the front end's
// stops on code it does not take) or its SPIR-V module passes the SPIR-V validator; anything else
// (a crash, a sanitizer report, another kind of exit, an invalid module) is a fault. The
// device profile and the validator (SPIRV-Tools, in-process) are the backend tests'.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/flat_buf_override.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/gpu/quillon/shader_recompiler/backend/spirv/emit_rig.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/spirv_tools_check.h"

// The class layer's stops end the process with _exit(23). The target is linked with
// --wrap=_exit: during a translation, that stop becomes an exception the target catches (the
// front end refused the code); any other exit goes ahead.
namespace {
thread_local bool g_translating = false;
struct Stopped {};
} // namespace

extern "C" [[noreturn]] void __real__exit(int status);
extern "C" [[noreturn]] void __wrap__exit(int status) {
    if (g_translating && status == 23) {
        g_translating = false;
        throw Stopped{};
    }
    __real__exit(status);
}

namespace {

using namespace Shader;

/// The flat buffer's refresh without the walker's guest-memory reads: the user data, and zeros
/// for every word the walker would have read (as from guest memory that holds zeros).
void RefreshWithoutMemory(Info& info, void*) {
    info.flat_buf.assign(std::max<std::size_t>(
                             {info.srt_info.flat_buf_size, info.user_data.size(), NumUserDataRegs}),
                         0u);
    std::copy(info.user_data.begin(), info.user_data.end(), info.flat_buf.begin());
}

constexpr std::size_t kHeader = 4 + 16 * 4;
constexpr std::size_t kMaxWords = 4096;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeader + 4) {
        return 0;
    }
    static const Profile profile = Kv8Test::LavapipeProfile();
    static Pools pools;

    SwStage sw = SwStage::Compute;
    HwStage hw = HwStage::Compute;
    switch (data[0] % 3) {
    case 1:
        sw = SwStage::Fragment;
        hw = HwStage::Fragment;
        break;
    case 2:
        sw = SwStage::Vertex;
        hw = HwStage::Vertex;
        break;
    default:
        break;
    }
    RuntimeInfo runtime{sw, hw};
    runtime.user_sgpr_count = data[1] % 17;
    runtime.allocated_vgprs = 4 + data[2] % 125;
    runtime.fp_denorm_mode32 = data[3] & 3;
    if (sw == SwStage::Compute) {
        runtime.hw.cs_info.workgroup_size = {64, 1, 1};
        runtime.hw.cs_info.tgid_enable = {1, 0, 0};
    }
    u32 user_data[16];
    std::memcpy(user_data, data + 4, sizeof(user_data));
    std::vector<u32> code(std::min((size - kHeader) / 4, kMaxWords));
    std::memcpy(code.data(), data + kHeader, code.size() * 4);

    Info info{hw, sw, 0xF0220, std::span<const u32>{user_data}, 0};
    std::vector<u32> spirv;
    Backend::Bindings bindings{};
    // The user data's pointers name no memory here: the walker that reads through them is
    // generated and checked but not run.
    flat_buf_override = FlatBufOverride{&RefreshWithoutMemory, nullptr};
    g_translating = true;
    try {
        pools.ReleaseContents();
        const IR::Program program = TranslateProgram(code, pools, info, runtime, profile);
        spirv = Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
    } catch (const Stopped&) {
        spirv.clear();
    } catch (const std::exception&) {
        spirv.clear();
    }
    g_translating = false;
    if (spirv.empty()) {
        return 0;
    }
    if (const auto failure = Kv8Test::ValidateSpirv(spirv)) {
        std::fprintf(stderr, "the emitted module fails validation:\n%s", failure->c_str());
        __builtin_trap();
    }
    return 0;
}
