/*
 * Builds the skeleton of a SPIR-V compute module with the project's builder. The constructor
 * declares the basic types, one u32 runtime-array storage buffer per requested binding, a 32-word
 * push-constant block and the GlobalInvocationId input, then opens `main` and loads the x
 * invocation index into `index`. Callers emit their body between construction and Finish, reaching
 * buffers and push words through Load, Store and PushWord. Finish must come last: it closes
 * `main`, then adds the entry point with the interface variables collected by the constructor and
 * the x local size.
 */
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/compute_kernel.h"

namespace Kv8Test {

using Shader::Backend::SPIRV::Id;

ComputeKernel::ComputeKernel(u32 num_buffers, u32 local_size_x, u32 version)
    : m{version}, local_size{local_size_x} {
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    void_t = m.Name(m.TypeVoid(), "void");
    bool_t = m.Name(m.TypeBool(), "bool");
    u32_t = m.Name(m.TypeInt(32, false), "u32");
    s32_t = m.Name(m.TypeInt(32, true), "s32");
    f32_t = m.Name(m.TypeFloat(32), "f32");
    uvec3_t = m.Name(m.TypeVector(u32_t, 3), "uvec3");

    // ArrayStride 4 and the member Offset 0 give the u32 array the explicit layout that a
    // storage-buffer Block needs.
    const Id runtime_array = m.TypeRuntimeArray(u32_t);
    m.Decorate(runtime_array, spv::Decoration::ArrayStride, {4});
    const Id block = m.Name(m.TypeStruct(runtime_array), "Buffer");
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, {0});
    m.MemberName(block, 0, "data");
    const Id block_ptr = m.TypePointer(spv::StorageClass::StorageBuffer, block);
    ptr_sb_u32 = m.TypePointer(spv::StorageClass::StorageBuffer, u32_t);
    // Buffer i gets set 0, binding i, which matches LvpCompute: it numbers storage buffers from
    // binding 0 before any image or sampler.
    for (u32 i = 0; i < num_buffers; ++i) {
        const Id var = m.AddGlobalVariable(block_ptr, spv::StorageClass::StorageBuffer);
        m.Decorate(var, spv::Decoration::DescriptorSet, {0});
        m.Decorate(var, spv::Decoration::Binding, {i});
        m.Name(var, "buffer" + std::to_string(i));
        buffers.push_back(var);
        interfaces.push_back(var);
    }

    // 32 words of 4 bytes make the 128-byte block that LvpCompute declares as its push range and
    // always pushes in full.
    const Id push_array = m.TypeArray(u32_t, m.Constant(u32_t, 32u));
    m.Decorate(push_array, spv::Decoration::ArrayStride, {4});
    const Id push_struct = m.Name(m.TypeStructUnique(std::span<const Id>(&push_array, 1)), "Push");
    m.Decorate(push_struct, spv::Decoration::Block);
    m.MemberDecorate(push_struct, 0, spv::Decoration::Offset, {0});
    push_block = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::PushConstant, push_struct),
                                     spv::StorageClass::PushConstant);
    m.Name(push_block, "push");
    ptr_pc_u32 = m.TypePointer(spv::StorageClass::PushConstant, u32_t);
    // Every global variable goes into `interfaces`, because Finish passes this list unchanged to
    // the entry point.
    interfaces.push_back(push_block);

    const Id gid_var = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, uvec3_t),
                                           spv::StorageClass::Input);
    m.Decorate(gid_var, spv::Decoration::BuiltIn,
               {static_cast<u32>(spv::BuiltIn::GlobalInvocationId)});
    m.Name(gid_var, "gl_GlobalInvocationID");
    interfaces.push_back(gid_var);

    main_fn = m.OpFunction(void_t, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_t));
    m.Name(main_fn, "main");
    entry_label = m.OpLabel();
    const Id gid = m.OpLoad(uvec3_t, gid_var);
    // Only component x is kept, so kernels address elements with a flat index; with local size 64
    // and 2 groups, `index` runs from 0 to 127.
    index = m.OpCompositeExtract(u32_t, gid, 0u);
}

Id ComputeKernel::Load(u32 buffer, Id element) {
    // Constant 0 selects `data`, the struct's only member, and `element` then picks a u32 inside
    // it; `buffer` must be below num_buffers because it indexes `buffers` directly.
    const Id ptr = m.OpAccessChain(ptr_sb_u32, buffers[buffer], U32(0), element);
    return m.OpLoad(u32_t, ptr);
}

void ComputeKernel::Store(u32 buffer, Id element, Id value) {
    const Id ptr = m.OpAccessChain(ptr_sb_u32, buffers[buffer], U32(0), element);
    m.OpStore(ptr, value);
}

Id ComputeKernel::PushWord(u32 word) {
    // Word 5 reads bytes 20 to 23 of the push block; `word` must stay below 32, the array length.
    const Id ptr = m.OpAccessChain(ptr_pc_u32, push_block, U32(0), U32(word));
    return m.OpLoad(u32_t, ptr);
}

std::vector<u32> ComputeKernel::Finish() {
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main_fn, "main", interfaces);
    // Only x takes the local size; y and z stay 1, to match the single x index the constructor
    // loads.
    m.AddExecutionMode(main_fn, spv::ExecutionMode::LocalSize, {local_size, 1, 1});
    return m.Assemble();
}

} // namespace Kv8Test
