#pragma once

// What guest memory tracking and the buffer cache ask of their neighbours: the rasterizer
// (which implements RasterizerHooks) and the texture cache (TextureCacheHooks).

#include <optional>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {

class Buffer;

/// The rasterizer's side of the page manager's fault handler. Vulkan::Rasterizer implements it.
class RasterizerHooks {
public:
    virtual ~RasterizerHooks() = default;

    /// The calling thread is the GPU command thread.
    virtual bool OnStageA() const = 0;
    /// The calling thread is the GPU command thread or the draw-recording thread.
    virtual bool IsGpuSideThread() const = 0;
    /// Faulting resource-table loads may be emulated and patched later.
    virtual bool WalkerPatchActive() const = 0;
    /// The instruction lies in generated resource-table walker code.
    virtual bool IsSrtWalkerCode(u64 rip) const = 0;
    /// The whole range is GPU-mapped guest memory.
    virtual bool IsMapped(VAddr address, u64 size) = 0;
    /// A CPU write fault on a watched page; true when the address is GPU-mapped memory.
    virtual bool OnWriteFault(VAddr address, bool gpu_side) = 0;
    /// Any other fault on a watched page; true when the address is GPU-mapped memory.
    virtual bool ReadMemory(VAddr address, u64 size, bool gpu_side) = 0;
};

/// Told of the guest ranges the buffer cache copies into GPU buffers, while `State` is not 0 (the
/// frame capture records them).
class UploadHooks {
public:
    virtual ~UploadHooks() = default;

    /// Non-zero while uploads are reported.
    virtual u32 State() const = 0;
    virtual void Upload(VAddr address, u64 size) = 0;
};

/// What the buffer cache uses of the texture cache. VideoCore::TextureCache implements it.
class TextureCacheHooks {
public:
    static constexpr u32 NullImage = 0xFFFFFFFF;

    /// Metadata surfaces (CMask 0, FMask 1, HTile 2).
    enum class MetaType : u32 { CMask = 0, FMask = 1, HTile = 2 };

    /// One image's guest layout as the buffer cache needs it for tiling into a buffer.
    struct ImageLayout {
        struct Level {
            u64 offset; ///< Byte offset of the level in the guest layout.
            u64 size;   ///< Bytes of the level.
            u32 pitch;  ///< Row length in texels.
            u32 height; ///< Rows.
        };
        VAddr guest_address = 0;
        u32 width = 1, height = 1, depth = 1;
        u32 layers = 1;
        vk::ImageAspectFlags aspect{};
        std::span<const Level> levels;
    };

    virtual ~TextureCacheHooks() = default;

    /// Changes whenever an image lookup may resolve differently.
    virtual u64 Generation() const = 0;
    /// The metadata surface registered at exactly this address, if any.
    virtual std::optional<MetaType> FindMetaData(VAddr address) const = 0;
    /// The registered image that starts at the address (NullImage when none; see the
    /// texture cache for the rule with several images).
    virtual u32 FindImageFromRange(VAddr address, u64 size, bool strict) = 0;
    /// Marks the image used now.
    virtual void TouchImage(u32 image) = 0;
    virtual ImageLayout GetImageLayout(u32 image) const = 0;
    /// Records the writing of the listed levels into the buffer at the offset, in the guest's
    /// tiled layout.
    virtual void TileImage(u32 image, std::span<const vk::BufferImageCopy> regions,
                           const Buffer& buffer, u64 offset) = 0;
};

/// Texture-cache hooks that hand every question to `target`: the buffer cache is made before
/// the texture cache, so its owner fills in the target once the texture cache exists.
template <typename Target>
class TextureCacheHooksForwarder final : public TextureCacheHooks {
public:
    Target* target = nullptr;

    u64 Generation() const override {
        return target->Generation();
    }
    std::optional<MetaType> FindMetaData(VAddr address) const override {
        return target->FindMetaData(address);
    }
    u32 FindImageFromRange(VAddr address, u64 size, bool strict) override {
        return target->FindImageFromRange(address, size, strict);
    }
    void TouchImage(u32 image) override {
        target->TouchImage(image);
    }
    ImageLayout GetImageLayout(u32 image) const override {
        return target->GetImageLayout(image);
    }
    void TileImage(u32 image, std::span<const vk::BufferImageCopy> regions, const Buffer& buffer,
                   u64 offset) override {
        target->TileImage(image, regions, buffer, offset);
    }
};

} // namespace VideoCore
