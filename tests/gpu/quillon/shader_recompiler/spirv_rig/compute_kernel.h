#pragma once

#include <vector>

#include "shader_recompiler/backend/spirv/spirv_module.h"

namespace Kv8Test {

/// Skeleton of a compute module built with the project's SPIR-V builder: `num_buffers` storage
/// buffers of u32 at set 0, bindings 0..n-1, a 128-byte push-constant block of 32 u32 words, and
/// `main` opened with the global invocation index (x) loaded into `index`.
struct ComputeKernel {
    using Id = Shader::Backend::SPIRV::Id;

    explicit ComputeKernel(u32 num_buffers, u32 local_size_x = 64, u32 version = 0x00010600);

    Id Load(u32 buffer, Id element);
    void Store(u32 buffer, Id element, Id value);
    Id PushWord(u32 word);
    Id U32(u32 value) {
        return m.Constant(u32_t, value);
    }
    Id F32(float value) {
        return m.Constant(f32_t, value);
    }
    /// Closes main, adds the entry point and assembles.
    std::vector<u32> Finish();

    Shader::Backend::SPIRV::Module m;
    Id void_t, bool_t, u32_t, s32_t, f32_t, u64_t, uvec3_t;
    Id ptr_sb_u32, ptr_pc_u32;
    Id main_fn;
    Id entry_label;
    Id index;
    std::vector<Id> buffers;
    Id push_block;
    std::vector<Id> interfaces;
    u32 local_size;
};

} // namespace Kv8Test
