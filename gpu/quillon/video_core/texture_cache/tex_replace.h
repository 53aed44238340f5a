#pragma once

// Texture replacement: DDS files below the textures folder stand in for the game's textures,
// found by a key of the texture's first mip, size and format family. Six sets are searched in an
// order that the glyph, HD and KV3 Remastered switches shape; HD replacements (integer-scaled)
// live within a memory budget. Texture dumps share the folder and the key.

#include <memory>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
struct ImageInfo;
}

namespace VideoCore::TexReplace {

/// One DDS file loaded for one surface.
struct Replacement {
    std::vector<u8> data;                    ///< the levels taken, from the end of the header
    std::vector<vk::BufferImageCopy> copies; ///< one per level taken, offsets into `data`
    bool hd = false;                         ///< a larger, integer-scaled image for an HD backing
    u32 width = 0;                           ///< the file's own size
    u32 height = 0;
    vk::Format format = vk::Format::eUndefined; ///< HD: the backing's format; else Undefined
    u32 levels = 1; ///< HD: levels taken (the backing's level count); else 1
};

/// Replacement sets exist or dumps are on.
[[nodiscard]] bool Active();
/// `VT_TEX_DUMP` is on.
[[nodiscard]] bool DumpEnabled();
/// The surface may be replaced or dumped.
[[nodiscard]] bool Eligible(const ImageInfo& info);
/// Some entry has the surface's size and format family (hashes nothing).
[[nodiscard]] bool MightReplace(const ImageInfo& info);
/// The replacement key of an eligible surface: XXH3 of its first mip in guest memory, mixed
/// with its size and format family.
[[nodiscard]] u64 Key(const ImageInfo& info);
/// Some set holds the key, whatever the switches.
[[nodiscard]] bool Known(u64 key);
/// The replacement to use now, or none.
[[nodiscard]] std::shared_ptr<const Replacement> Find(u64 key, const ImageInfo& info);

void SetGlyphSet(int set);
void SetHdEnabled(bool on);
void SetKv3rEnabled(bool on);
[[nodiscard]] bool HasHd();
[[nodiscard]] bool HasKv3r();
/// Counts switch changes.
[[nodiscard]] u32 Generation();

/// Reserves bytes against the HD budget; false (and nothing reserved) when they do not fit.
[[nodiscard]] bool HdReserve(u64 bytes);
void HdRelease(u64 bytes);

// Dumps.

/// True the first time a key is offered while dumps are on (never for R8 and R8G8 surfaces).
[[nodiscard]] bool WantDump(u64 key, const ImageInfo& info);
/// Bytes of the first mip of an eligible surface in its host format.
[[nodiscard]] u32 FirstMipBytes(const ImageInfo& info);
/// The dump file of this key and surface exists.
[[nodiscard]] bool HasDump(u64 key, const ImageInfo& info);
/// Writes the dump file (header and the first mip's bytes) unless it exists.
void WriteDump(u64 key, const ImageInfo& info, const void* bytes, u64 size);

namespace Detail {
/// Drops the replacement state and the switches so that the next call scans again with the
/// environment of that moment. Tests only; nothing may use the state meanwhile.
void ResetForTesting();
} // namespace Detail

} // namespace VideoCore::TexReplace
