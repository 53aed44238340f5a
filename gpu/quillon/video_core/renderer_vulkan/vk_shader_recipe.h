#pragma once

// The shader recipe prebuild's parts: the packed game shaders, the recipe hash and the
// thread-count switch. The prebuild itself is `PipelineCache::PrebuildFromRecipe`: it translates
// the recipe's shaders for this device from the game's own code, stores them and the recipe's
// pipelines in the blob store once per recipe, and survives a crash in the middle of a
// translation through its marker files.

#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace Vulkan {

class ZipArchive;

/// The packed game shaders file ("GMGCN002"): the console code of the game's shader programs.
struct GcnPack {
    /// The shader hash, code offset and byte size and kind of one entry (24 bytes in the file).
    struct FileEntry {
        u64 hash;
        u32 offset;
        u32 size;
        u32 kind;
        u32 reserved;
    };
    static_assert(sizeof(FileEntry) == 24);
    /// The kind of a geometry shader's copy shader.
    static constexpr u32 CopyShaderKind = 6;

    /// Fills the tables from the file; false when it cannot be read, is shorter than its header
    /// or its entry table, has another signature, or has an entry whose offset is not a
    /// multiple of 4, whose size is 0 or not a multiple of 4, or whose code runs past the end.
    bool Load(const std::filesystem::path& path);
    /// The same from bytes in memory.
    bool Parse(std::span<const u8> bytes);

    /// The file's bytes, as words (the code views point into them).
    std::vector<u32> words;
    /// Ordinary programs and copy shaders by shader hash; the first entry of a hash stays.
    std::unordered_map<u64, std::span<const u32>> programs;
    std::unordered_map<u64, std::span<const u32>> copy_shaders;
};

/// The recipe hash: FNV-1a over the version words and the entries' sizes and CRC-32s, in the
/// archive's index order.
u64 RecipeHash(const ZipArchive& archive, u32 key_version, u32 meta_version, u32 binary_version);

/// The translation thread count of a `VT_SHADER_RECIPE_THREADS` value (null when unset): 1 for
/// no value, 0 or text that is no number, at most 32.
u32 RecipeThreadCount(const char* value);

/// True for a recipe key entry name the blob store can take: "g_0x" or "c_0x", 16 lower-case
/// hexadecimal digits, ".key".
bool IsRecipeKeyName(std::string_view name);

/// What one prebuild did.
struct RecipeCounters {
    u32 registered = 0;
    u32 already_cached = 0;
    u32 not_in_game = 0;
    u32 not_usable = 0;
    u32 failed = 0;
    u32 large = 0;
    u32 pipelines = 0;
    u32 left_out = 0;
    /// Worker threads started for the translations (0: they ran on the calling thread).
    u32 threads = 0;
    /// Translation jobs built.
    u32 jobs = 0;
};

} // namespace Vulkan
