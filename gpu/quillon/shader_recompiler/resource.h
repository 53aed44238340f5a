#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

/// Flat-buffer index of a descriptor word that was not located.
inline constexpr u16 UnlocatedWord = 0xFFFF;

/// Where the words of a descriptor ("sharp") come from: each word is either known at translation
/// (`inline_words`) or read from the flat buffer at `word_index`.
template <typename Desc, u32 N>
struct SharpFetch {
    u32 inline_words[N]{};
    u16 word_index[N]{};
    u8 word_from_flat{};

    /// True when every word has a location.
    [[nodiscard]] bool Located() const {
        for (u32 i = 0; i < N; ++i) {
            if (word_index[i] == UnlocatedWord) {
                return false;
            }
        }
        return true;
    }

    /// Assembles the N words of the descriptor. False when a word has no location or its
    /// flat-buffer index lies outside the flat buffer.
    [[nodiscard]] bool FetchWords(std::span<const u32> flat_buf, u32 (&words)[N]) const {
        for (u32 i = 0; i < N; ++i) {
            if (word_index[i] == UnlocatedWord) {
                return false;
            }
            if ((word_from_flat >> i) & 1) {
                if (word_index[i] >= flat_buf.size()) {
                    return false;
                }
                words[i] = flat_buf[word_index[i]];
            } else {
                words[i] = inline_words[i];
            }
        }
        return true;
    }

    /// Fills `desc` with the assembled words; false as for FetchWords.
    [[nodiscard]] bool Fetch(std::span<const u32> flat_buf, Desc& desc) const {
        static_assert(sizeof(Desc) == N * sizeof(u32));
        u32 words[N];
        if (!FetchWords(flat_buf, words)) {
            return false;
        }
        std::memcpy(static_cast<void*>(&desc), words, sizeof(words));
        return true;
    }

    /// The first 4N + 2N + 1 bytes compared raw: words, indices and the flat-word bits.
    [[nodiscard]] bool SameFetch(const SharpFetch& other) const {
        return std::memcmp(inline_words, other.inline_words, sizeof(inline_words)) == 0 &&
               std::memcmp(word_index, other.word_index, sizeof(word_index)) == 0 &&
               word_from_flat == other.word_from_flat;
    }
};

enum class BufferType : u8 {
    Guest = 0,
    Flatbuf = 1,
    PageTable = 2,
    FaultBuffer = 3,
    GdsBuffer = 4,
    SharedMemory = 5,
    ClipPlanes = 6,
};

/// Sharp patterns the resource passes recognise.
enum SharpPattern : u8 {
    SharpPatternNone = 0,
    SharpPatternStridePatch = 1,    ///< buffers: `pattern_value` is ORed into word 1
    SharpPatternInlineConstant = 2, ///< buffers: the base address is relative to the program
    SharpPatternCubeAsArray = 3,    ///< images: a cube is read as a 2D array
    SharpPatternAnisoLevel0 = 4,    ///< samplers: no anisotropy at level 0
    SharpPatternForceWrap = 5,      ///< samplers: wrap addressing
    SharpPatternClampLast = 6,      ///< samplers: clamp x and y to the last texel
    SharpPatternNoAniso = 7,        ///< samplers: anisotropy ratio and threshold cleared
};

struct BufferResource : SharpFetch<AmdGpu::Buffer, 4> {
    u8 pad0[3]{};
    IR::Type used_types{};
    BufferType buffer_type{};
    bool is_written{};
    bool is_formatted{};
    u8 sharp_pattern{};
    u32 pattern_value{};

    /// The same resource: equal fetch bytes, buffer type, pattern and pattern value.
    [[nodiscard]] bool IsSame(const BufferResource& other) const {
        return SameFetch(other) && buffer_type == other.buffer_type &&
               sharp_pattern == other.sharp_pattern && pattern_value == other.pattern_value;
    }
    /// Merges the usage of an equal resource.
    void Merge(const BufferResource& other) {
        used_types |= other.used_types;
        is_written |= other.is_written;
        is_formatted |= other.is_formatted;
    }

    /// The descriptor for the current draw.
    template <typename InfoT>
    [[nodiscard]] AmdGpu::Buffer GetSharp(const InfoT& info) const;
};

struct ImageResource : SharpFetch<AmdGpu::Image, 8> {
    u8 pad0[3]{};
    bool is_depth{};
    bool is_atomic{};
    bool is_array{};
    bool is_written{};
    bool is_r128{};
    bool texel_exact{};
    u8 mip_level{};
    u8 pad1{};
    u16 mip_mode{};
    u8 sharp_pattern{};
    u8 pad2{};

    [[nodiscard]] bool IsSame(const ImageResource& other) const {
        return SameFetch(other) && is_array == other.is_array && mip_mode == other.mip_mode &&
               mip_level == other.mip_level && sharp_pattern == other.sharp_pattern;
    }
    void Merge(const ImageResource& other) {
        is_atomic |= other.is_atomic;
        is_written |= other.is_written;
        texel_exact |= other.texel_exact;
    }

    template <typename InfoT>
    [[nodiscard]] AmdGpu::Image GetSharp(const InfoT& info) const;
};

struct SamplerResource : SharpFetch<AmdGpu::Sampler, 4> {
    u8 pad0[3]{};
    u8 sharp_pattern{};
    u8 pad1{};
    u16 image_word_index{UnlocatedWord};
    /// The sampler keeps its own LOD bias (the scene's texture LOD bias is not added).
    u8 bias_exempt{};
    u8 reserved[3]{};

    [[nodiscard]] bool IsSame(const SamplerResource& other) const {
        return SameFetch(other) && sharp_pattern == other.sharp_pattern &&
               image_word_index == other.image_word_index;
    }

    template <typename InfoT>
    [[nodiscard]] AmdGpu::Sampler GetSharp(const InfoT& info) const;
};

struct FMaskResource {
    u16 first_word{UnlocatedWord};

    [[nodiscard]] bool IsSame(const FMaskResource& other) const {
        return first_word == other.first_word;
    }
};

static_assert(sizeof(BufferResource) == 40);
static_assert(sizeof(ImageResource) == 64);
static_assert(sizeof(SamplerResource) == 36);
static_assert(sizeof(FMaskResource) == 2);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(BufferResource, word_index) == 16);
static_assert(offsetof(BufferResource, word_from_flat) == 24);
static_assert(offsetof(BufferResource, used_types) == 28);
static_assert(offsetof(BufferResource, buffer_type) == 32);
static_assert(offsetof(BufferResource, sharp_pattern) == 35);
static_assert(offsetof(BufferResource, pattern_value) == 36);
static_assert(offsetof(ImageResource, word_index) == 32);
static_assert(offsetof(ImageResource, word_from_flat) == 48);
static_assert(offsetof(ImageResource, is_depth) == 52);
static_assert(offsetof(ImageResource, texel_exact) == 57);
static_assert(offsetof(ImageResource, mip_level) == 58);
static_assert(offsetof(ImageResource, mip_mode) == 60);
static_assert(offsetof(ImageResource, sharp_pattern) == 62);
static_assert(offsetof(SamplerResource, sharp_pattern) == 28);
static_assert(offsetof(SamplerResource, image_word_index) == 30);
#pragma GCC diagnostic pop

} // namespace Shader
