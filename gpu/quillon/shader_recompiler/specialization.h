#pragma once

#include <bitset>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader {

struct VsAttribSpecialization {
    u32 step_rate{};
    u8 num_class{};
    u8 dst_select[4]{};
    u8 pad[3]{};
};
static_assert(sizeof(VsAttribSpecialization) == 12);

struct BufferSpecialization {
    u32 stride : 14 {};
    u32 is_formatted : 1 {};
    u32 swizzle_enable : 1 {};
    u32 data_format : 6 {};
    u32 num_format : 4 {};
    u32 index_stride : 2 {};
    u32 element_size : 2 {};
    u32 reserved : 2 {};
    u8 dst_select[4]{};
    u32 num_conversion{};
};
static_assert(sizeof(BufferSpecialization) == 12);

struct ImageSpecialization {
    u64 type{static_cast<u64>(AmdGpu::ImageType::Color2D)};
    bool is_integer{};
    u8 is_storage{};
    bool is_cube{};
    bool is_srgb{};
    u8 dst_select[4]{};
    u32 num_conversion{};
    u32 num_mips{};
    bool force_degamma{};
    u8 pad[7]{};

    bool operator==(const ImageSpecialization&) const = default;
};
static_assert(sizeof(ImageSpecialization) == 32);

struct FMaskSpecialization {
    u32 width{};
    u32 height{};
};
static_assert(sizeof(FMaskSpecialization) == 8);

struct SamplerSpecialization {
    u8 bits{};

    [[nodiscard]] bool force_unnormalized() const {
        return (bits & 1) != 0;
    }
    [[nodiscard]] bool force_degamma() const {
        return (bits & 2) != 0;
    }
};
static_assert(sizeof(SamplerSpecialization) == 1);

/// True when an image of these formats has degamma forced for it.
[[nodiscard]] bool ForceDegammaApplies(u32 num_format, u32 data_format);

/// The key of one compiled permutation of a shader.
struct StageSpecialization {
    static constexpr std::size_t MaxStageResources = 128;

    const Info* info{};
    RuntimeInfo runtime_info;
    std::bitset<MaxStageResources> bound_mask{};
    std::optional<Gcn::FetchShaderData> fetch_shader_data;
    boost::container::small_vector<VsAttribSpecialization, 32> vs_attribs;
    boost::container::small_vector<BufferSpecialization, 16> buffers;
    boost::container::small_vector<ImageSpecialization, 16> images;
    boost::container::small_vector<FMaskSpecialization, 8> fmasks;
    boost::container::small_vector<SamplerSpecialization, 16> samplers;
    Backend::Bindings start{};

    StageSpecialization() = default;
    /// Builds the key for the current draw; parses the shader's fetch shader.
    StageSpecialization(const Info& info_, RuntimeInfo runtime_info_, const Profile& profile,
                        Backend::Bindings start_)
        : StageSpecialization(info_, runtime_info_, profile, start_, Gcn::ParseFetchShader(info_)) {
    }
    /// Builds the key with an already parsed fetch shader.
    StageSpecialization(const Info& info_, RuntimeInfo runtime_info_, const Profile& profile,
                        Backend::Bindings start_, std::optional<Gcn::FetchShaderData> fetch_data);

    StageSpecialization(const StageSpecialization&) = delete;
    StageSpecialization& operator=(const StageSpecialization&) = delete;
    StageSpecialization(StageSpecialization&&) = default;
    StageSpecialization& operator=(StageSpecialization&&) = default;

    /// Permutation match; the stored key is the left side.
    bool operator==(const StageSpecialization& other) const;

    /// Walks one resource list, giving each entry the next descriptor number, and fills the
    /// matching specialization list. `fill` returns whether the descriptor is bound.
    template <typename Spec, typename List, typename Fill>
    void ForEachSharp(u32& binding, List& spec_list, const auto& resources, Fill&& fill) {
        for (const auto& resource : resources) {
            Spec& item = spec_list.emplace_back();
            if (fill(item, resource)) {
                SetBound(binding);
            }
            ++binding;
        }
    }

private:
    void SetBound(u32 index);
};

} // namespace Shader
