#pragma once

// GCN compute kernels through the whole recompiler: translation, emission with validation and a
// lavapipe dispatch with guest buffers bound through descriptors in user data.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/gpu/quillon/shader_recompiler/backend/spirv/emit_rig.h"
#include "tests/gpu/quillon/shader_recompiler/frontend/llvm_mc.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/lvp_compute.h"

namespace Kv8Test {

/// Console shaders begin with S_MOV_B32 of a literal into VCC_HI.
inline constexpr const char* kPrefix = "s_mov_b32 vcc_hi, 0x12345\n";

/// Buffer descriptor words for `bytes` of 32-bit elements at guest `address`.
inline std::array<u32, 4> BufferDescriptor(u64 address, u32 bytes, u32 stride = 0) {
    const u32 dst_sel = 4 | (5 << 3) | (6 << 6) | (7 << 9);
    const u32 number_format = 4; // uint
    const u32 data_format = 4;   // 32
    return {static_cast<u32>(address), static_cast<u32>(address >> 32) | (stride << 16), bytes,
            dst_sel | (number_format << 12) | (data_format << 15)};
}

/// One kernel through the recompiler.
class GcnKernel {
public:
    /// `user_sgprs` user-data registers, then the workgroup id x.
    explicit GcnKernel(u32 user_sgprs = 8, u32 invocations = 64)
        : runtime{Shader::SwStage::Compute, Shader::HwStage::Compute} {
        runtime.user_sgpr_count = user_sgprs;
        runtime.allocated_vgprs = 32;
        runtime.hw.cs_info.workgroup_size = {invocations, 1, 1};
        runtime.hw.cs_info.tgid_enable = {1, 0, 0};
        runtime.fp_denorm_mode32 = 3;
        profile = LavapipeProfile();
    }

    /// Places a buffer descriptor in user-data registers `reg` to `reg` + 3 with its contents.
    void BindBuffer(u32 reg, u64 address, std::vector<u32> data) {
        const auto words = BufferDescriptor(address, static_cast<u32>(data.size() * 4));
        std::copy(words.begin(), words.end(), user_data.begin() + reg);
        memory[address] = std::move(data);
    }

    /// Assembles, translates, emits and validates.
    bool Build(const std::string& source) {
        const auto code = AssembleProgramText(std::string{kPrefix} + source + "\ns_endpgm");
        EXPECT_TRUE(code.has_value()) << source;
        if (!code) {
            return false;
        }
        return BuildCode(*code);
    }

    /// Translates, emits and validates machine code. A refusal of the translation propagates.
    bool BuildCode(std::span<const u32> code) {
        info = std::make_unique<Shader::Info>(Shader::HwStage::Compute, Shader::SwStage::Compute,
                                              0x6C0DE, std::span<const u32>{user_data}, 0);
        Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, *info, runtime, profile);
        instructions = program.ins_list;
        if (std::getenv("KV8_TEST_DUMP_IR") != nullptr) {
            const Shader::IR::ProgramDump dump = Shader::IR::DumpProgramText(program);
            std::fprintf(stderr, "%s\n%s\n", dump.asl.c_str(), dump.ir.c_str());
        }
        // The pipeline refreshes the flat buffer (user data, then the walker's words) before it
        // reads descriptors.
        info->RefreshFlatBuf();
        bindings = {};
        spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
        const std::string failure = ValidationFailure(spirv);
        EXPECT_TRUE(failure.empty()) << failure;
        return failure.empty();
    }

    /// Dispatches `groups` workgroups; the buffers come back in `memory`.
    bool Run(u32 groups) {
        std::vector<LvpCompute::Image> none;
        return Run(groups, none);
    }

    /// The same with images bound after the buffers (one entry per image record); written
    /// images come back in `images`.
    bool Run(u32 groups, std::vector<LvpCompute::Image>& images) {
        LvpCompute* rig = LvpCompute::Get();
        EXPECT_NE(rig, nullptr) << LvpCompute::InitError();
        if (rig == nullptr) {
            return false;
        }
        Shader::PushData push{};
        Shader::Backend::Bindings push_bindings{};
        info->PushUd(push_bindings, push);
        std::vector<std::vector<u32>> buffers;
        std::vector<u64> addresses;
        for (const Shader::BufferResource& resource : info->buffers) {
            std::vector<u32> data(64);
            u64 address = ~u64{0};
            switch (resource.buffer_type) {
            case Shader::BufferType::Guest: {
                address = resource.GetSharp(*info).base_address;
                const auto it = memory.find(address);
                EXPECT_NE(it, memory.end()) << "no guest buffer at " << address;
                if (it != memory.end()) {
                    data = it->second;
                }
                break;
            }
            case Shader::BufferType::Flatbuf:
                data = info->flat_buf;
                break;
            case Shader::BufferType::SharedMemory:
                data.assign(64 * 1024 / 4 * groups, 0);
                break;
            default:
                break;
            }
            buffers.push_back(std::move(data));
            addresses.push_back(address);
        }
        std::string error;
        const bool ok = rig->RunWithImages(
            spirv, buffers, images, {}, groups,
            std::span<const u8>(reinterpret_cast<const u8*>(&push), sizeof(push)), &error);
        EXPECT_TRUE(ok) << error;
        for (size_t i = 0; i < buffers.size(); ++i) {
            if (addresses[i] != ~u64{0} && info->buffers[i].is_written) {
                memory[addresses[i]] = buffers[i];
            }
        }
        return ok;
    }

    std::array<u32, Shader::NumUserDataRegs> user_data{};
    std::map<u64, std::vector<u32>> memory;
    Shader::RuntimeInfo runtime;
    Shader::Profile profile;
    Shader::Pools pools;
    std::unique_ptr<Shader::Info> info;
    Shader::Backend::Bindings bindings{};
    std::vector<u32> spirv;
    std::vector<Shader::Gcn::GcnInst> instructions;
};

} // namespace Kv8Test
