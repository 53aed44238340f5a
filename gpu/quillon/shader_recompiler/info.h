#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/bindings.h"
#include "shader_recompiler/fixed_vector.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/walker_inputs.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

namespace Gcn {
struct FetchShaderData;
}

inline constexpr u32 MaxBuffers = 40;
inline constexpr u32 MaxImages = 64;
inline constexpr u32 MaxSamplers = 16;
inline constexpr u32 MaxFMasks = 8;
inline constexpr u32 NumUserDataRegs = 16;
/// `tess_consts_ptr_base` value that names the user-data registers themselves.
inline constexpr u32 TessConstsInUserData = 104;

/// Reads guest memory for the shader records: copies `size` bytes at `address` into `dst` and
/// returns true, or returns false without a full copy when the range is not mapped guest memory.
using GuestMemoryReader = bool (*)(VAddr address, void* dst, std::size_t size);
/// Installs the guest memory reader (the runtime's backing-store reader). Without one, no guest
/// memory is read and such reads yield zeros.
void SetGuestMemoryReader(GuestMemoryReader reader);
/// Reads guest memory through the installed reader; on failure fills `dst` with zeros and
/// returns false.
bool ReadGuestMemory(VAddr address, void* dst, std::size_t size);

/// One word that the resource-table walker read from memory the GPU had written.
struct WalkerTouch {
    const u32* dest;
    u64 byte_offset;
};

/// The walker's registration with the fault-time load emulation of the runtime.
struct WalkerHooks {
    /// Registers (destination words, count, sharp-word bit set) before a walk; (null, 0, null)
    /// clears it.
    void (*set_dma_walk)(u32* dest, u32 count, const u32* sharp_bits) = nullptr;
    /// The calling thread's list of words read from GPU-written memory by the last walk.
    std::vector<WalkerTouch>* (*touched)() = nullptr;
};
void SetWalkerHooks(const WalkerHooks& hooks);

/// Process-wide counts of flat-buffer words taken from GPU-written memory.
struct WalkerStats {
    std::atomic<u64> gpu_sharp_words{0};
    std::atomic<u64> gpu_data_words{0};
};
WalkerStats& GetWalkerStats();

/// Nine words of the tessellation constant buffer, as in guest memory.
struct TessellationDataConstantBuffer {
    u32 ls_stride;
    u32 hs_cp_stride;
    u32 num_patches;
    u32 hs_output_base;
    u32 patch_const_size;
    u32 patch_const_base;
    u32 patch_output_size;
    f32 off_chip_tessellation_factor_threshold;
    u32 first_edge_tess_factor_index;
};
static_assert(sizeof(TessellationDataConstantBuffer) == 36);

/// The push-constant block, declared identically by the SPIR-V backend ("push_data").
struct PushData {
    static constexpr u32 NumBufOffsets = 40;

    f32 xoffset{};
    f32 yoffset{};
    f32 xscale{};
    f32 yscale{};
    std::array<u32, NumUserDataRegs> ud_regs{};
    std::array<u8, NumBufOffsets> buf_offsets{};
    u32 motion_param{};
    u32 scene_size{};

    /// Records the part of a buffer binding's offset below the storage-buffer alignment.
    void AddOffset(u32 binding, u32 offset);
};
static_assert(sizeof(PushData) == 128);
static_assert(offsetof(PushData, ud_regs) == 16);
static_assert(offsetof(PushData, buf_offsets) == 80);
static_assert(offsetof(PushData, motion_param) == 120);
static_assert(offsetof(PushData, scene_size) == 124);

/// The part of the shader record stored raw in the shader meta file.
struct InfoPersistent {
    FixedVector<BufferResource, MaxBuffers> buffers;
    FixedVector<ImageResource, MaxImages> images;
    FixedVector<SamplerResource, MaxSamplers> samplers;
    FixedVector<FMaskResource, MaxFMasks> fmasks;
    u32 ud_mask{};
    u32 fetch_shader_sgpr_base{};
    u32 extra_shared_memory{};
    u32 pad0{};
    u64 pgm_hash{};
    s32 tess_consts_dword_offset{-1};
    u32 tess_consts_ptr_base{TessConstsInUserData};
    HwStage stage{};
    SwStage l_stage{};
    u8 mrt_mask{};
    bool has_fetch_shader{};
    bool has_bitwise_xor{};
    bool dma_enabled{};
    u32 pad1{};

    /// Adds a resource, or merges it into an equal one, and returns its index. More resources
    /// than the list holds is a fatal capacity error.
    u32 AddBuffer(const BufferResource& buffer);
    u32 AddImage(const ImageResource& image);
    u32 AddSampler(const SamplerResource& sampler);
    u32 AddFMask(const FMaskResource& fmask);

    /// Brings a raw image read back from storage into a usable state (list counts above their
    /// capacity are clamped).
    void Sanitize();
};
static_assert(sizeof(InfoPersistent) == 6368);
static_assert(std::is_trivially_copyable_v<InfoPersistent>);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(InfoPersistent, images) == 1608);
static_assert(offsetof(InfoPersistent, samplers) == 5712);
static_assert(offsetof(InfoPersistent, fmasks) == 6296);
static_assert(offsetof(InfoPersistent, ud_mask) == 6320);
static_assert(offsetof(InfoPersistent, extra_shared_memory) == 6328);
static_assert(offsetof(InfoPersistent, pgm_hash) == 6336);
static_assert(offsetof(InfoPersistent, tess_consts_dword_offset) == 6344);
static_assert(offsetof(InfoPersistent, stage) == 6352);
static_assert(offsetof(InfoPersistent, l_stage) == 6356);
static_assert(offsetof(InfoPersistent, mrt_mask) == 6360);
static_assert(offsetof(InfoPersistent, dma_enabled) == 6363);
#pragma GCC diagnostic pop

/// Walker record stored raw in the meta file (the pointer is replaced on load).
struct PersistentSrtInfo {
    /// Generated code that copies descriptor words out of guest memory into the flat buffer.
    /// Called with the user-data words and the flat buffer.
    using Walker = void (*)(const u32* user_data, u32* flat_buf);

    Walker walker{};
    u64 code_size{};
    u32 flat_buf_size{NumUserDataRegs};
    u32 dma_start{};
};
static_assert(sizeof(PersistentSrtInfo) == 24);

/// Interpolation qualifiers of one fragment input.
struct InterpQualifier {
    u8 interpolation{};
    u8 sampling{};
};

struct Info;

/// Per-draw user data of one stage, filled by the rasterizer before it binds resources.
struct UdSnapshot {
    const Info* info{};
    const u32* user_data{};
    u32 num_user_data{};
    const u32* flat_buf{};
    u32 flat_buf_size{};
    u64 pgm_base{};
};

/// The words a reader of the current draw uses.
struct UserDataSource {
    std::span<const u32> user_data;
    std::span<const u32> flat_buf;
    u64 pgm_base{};
};

/// Describes one guest shader program for every stage of its life.
struct Info : InfoPersistent {
    struct ReplaySharp {
        u32 sgpr_base{};
        u32 dword_offset{};
        u8 desc[16]{};
    };
    /// What the recipe prebuild recorded for a shader.
    struct ReplayRecord {
        const std::vector<u32>* flat_buf{};
        const Gcn::FetchShaderData* fetch_data{};
        std::vector<ReplaySharp> sharps;
        bool missed{};
    };

    static constexpr u32 MaxUdSnapshots = 6;
    static inline thread_local std::array<UdSnapshot, MaxUdSnapshots> ud_snapshots{};
    static inline thread_local u32 num_ud_snapshots = 0;
    static inline thread_local ReplayRecord* replay = nullptr;

    std::span<const u32> user_data;
    std::vector<u32> flat_buf;
    PersistentSrtInfo srt_info;
    /// What the walker was generated from (empty without a walker); stored instead of its code.
    WalkerInputs walker_inputs;
    std::array<u8, IR::NumAttributes> loads{};
    std::array<u8, IR::NumAttributes> stores{};
    u32 readconst_types{};
    CopyShaderData gs_copy_data;
    u32 patch_mask{};
    u64 pgm_base{};

    bool uses_image_writes{};
    bool has_discard{};
    bool has_image_gather{};
    bool has_image_query{};
    bool has_readconst{};
    bool uses_buffer_atomic_float_min_max{};
    bool uses_image_atomic_float_min_max{};
    bool uses_group_ballot{};
    bool uses_shader_clock{};
    bool uses_group_quad{};
    bool uses_group_shuffle{};
    bool uses_lane_ops{};
    u32 shared_types{};
    /// The shader's own shared memory lives in a storage buffer; workgroup memory holds only
    /// what the compiler adds (`extra_shared_memory` bytes).
    bool shared_memory_in_buffer{};
    bool uses_fp16{};
    bool uses_fp64{};
    bool uses_pack_10_11_11{};
    bool uses_unpack_10_11_11{};
    bool uses_buffer_int64_atomics{};
    bool uses_shared_int64_atomics{};
    bool stores_tess_level_outer{};
    bool stores_tess_level_inner{};
    bool translation_failed{};
    std::array<InterpQualifier, 32> interp_qualifiers{};
    mutable std::vector<u32> gpu_written_words;
    mutable std::vector<u32> sharp_word_bits;

    Info() = default;
    Info(HwStage hw_stage, SwStage sw_stage, u64 hash, std::span<const u32> user_data_,
         u64 pgm_base_);

    /// User data, flat buffer and program address of the current draw: this thread's snapshot
    /// for this record when there is one, else the record's own.
    [[nodiscard]] UserDataSource GetUserDataSource() const;

    /// Appends the directly read user-data registers to the push-constant block.
    void PushUd(Backend::Bindings& bindings, PushData& push) const;
    /// Rebuilds the flat buffer for the current user data.
    void RefreshFlatBuf();
    /// Reads the tessellation constants of the current draw.
    void ReadTessConstantBuffer(TessellationDataConstantBuffer& out) const;
    /// Bit set over flat-buffer words below `dma_start` that hold descriptor words.
    const u32* SharpWordBits() const;
    /// Takes the words the last walk read from GPU-written memory.
    void ClassifyGpuWrittenWords() const;

    /// True when a resource names flat-buffer word `index`.
    [[nodiscard]] bool IsSharpWord(u32 index) const;
};

// ---- descriptor reads -------------------------------------------------------------------------

template <typename InfoT>
AmdGpu::Buffer BufferResource::GetSharp(const InfoT& info) const {
    const UserDataSource src = info.GetUserDataSource();
    u32 words[4];
    if (!FetchWords(src.flat_buf, words)) {
        return AmdGpu::Buffer::Null();
    }
    if (sharp_pattern == SharpPatternStridePatch) {
        words[1] |= pattern_value;
    } else if (sharp_pattern == SharpPatternInlineConstant) {
        constexpr u64 mask40 = (u64{1} << 40) - 1;
        const u64 base = u64{words[0]} | (u64{words[1] & 0xFF} << 32);
        const u64 address = (base + src.pgm_base) & mask40;
        words[0] = static_cast<u32>(address);
        words[1] = (words[1] & ~0xFFu) | static_cast<u32>(address >> 32);
    }
    if (words[3] >= 0x40000000u) {
        return AmdGpu::Buffer::Null();
    }
    return AmdGpu::Buffer::FromWords(words[0], words[1], words[2], words[3]);
}

template <typename InfoT>
AmdGpu::Image ImageResource::GetSharp(const InfoT& info) const {
    const UserDataSource src = info.GetUserDataSource();
    const AmdGpu::Image null_image = is_depth ? AmdGpu::Image::NullDepth() : AmdGpu::Image::Null();
    u32 words[8]{};
    if (is_r128) {
        SharpFetch<AmdGpu::Buffer, 4> low{};
        std::memcpy(low.inline_words, inline_words, sizeof(low.inline_words));
        std::memcpy(low.word_index, word_index, sizeof(low.word_index));
        low.word_from_flat = word_from_flat & 0xF;
        u32 low_words[4];
        if (!low.FetchWords(src.flat_buf, low_words)) {
            return null_image;
        }
        std::memcpy(words, low_words, sizeof(low_words));
        words[4] = (words[2] & 0x3FFF) << 13;
    } else if (!FetchWords(src.flat_buf, words)) {
        return null_image;
    }
    if (sharp_pattern == SharpPatternCubeAsArray) {
        words[3] = (words[3] & 0x0FFFFFFFu) | (13u << 28);
        const u32 depth = words[4] & 0x1FFF;
        words[4] = (words[4] & ~0x1FFFu) | ((depth * 6 + 5) & 0x1FFF);
    } else if ((words[3] & 0x80000000u) == 0) {
        return null_image;
    }
    if (is_depth) {
        const u32 data_format = (words[1] >> 20) & 0x3F;
        if (data_format != 2 && data_format != 4) {
            return AmdGpu::Image::NullDepth();
        }
    }
    return AmdGpu::Image::FromWords(words);
}

template <typename InfoT>
AmdGpu::Sampler SamplerResource::GetSharp(const InfoT& info) const {
    const UserDataSource src = info.GetUserDataSource();
    u32 words[4]{};
    if (!FetchWords(src.flat_buf, words)) {
        words[0] = words[1] = words[2] = words[3] = 0;
    }
    switch (sharp_pattern) {
    case SharpPatternAnisoLevel0:
        if (image_word_index < src.flat_buf.size()) {
            const u32 image_word1 = src.flat_buf[image_word_index];
            if (((image_word1 >> 12) & 0xFF) == 0) {
                words[0] &= ~(7u << 9);
            }
        }
        break;
    case SharpPatternForceWrap:
        words[0] &= ~0x1FFu;
        break;
    case SharpPatternClampLast:
        words[0] = (words[0] & ~0x1FFu) | 0x12u;
        break;
    case SharpPatternNoAniso:
        words[0] &= ~((7u << 9) | (7u << 16));
        break;
    default:
        break;
    }
    return AmdGpu::Sampler::FromWords(words[0], words[1], words[2], words[3]);
}

} // namespace Shader
