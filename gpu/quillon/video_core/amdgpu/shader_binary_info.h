#pragma once

// The 32-byte footer ("binary info") that the console's shader compiler appends to every shader
// program, and its search in guest memory.

#include <array>
#include <cstring>

#include "common/types.h"

namespace AmdGpu {

/// The first word of console shaders: s_mov_b32 vcc_hi with a literal (the literal tells where
/// the footer follows the code).
inline constexpr u32 ShaderLeadWord = 0xBEEB03FF;

struct BinaryInfo {
    static constexpr std::array<u8, 7> Signature{'O', 'r', 'b', 'S', 'h', 'd', 'r'};

    std::array<u8, 7> signature;
    u8 version;
    u32 length_word; ///< bits 8-31: code length in bytes
    u32 reserved0;
    u64 shader_hash;
    u32 reserved1;
    u32 reserved2;

    /// True when the bytes begin with the signature.
    static bool HasSignature(const void* bytes) {
        return std::memcmp(bytes, Signature.data(), Signature.size()) == 0;
    }
    [[nodiscard]] bool Valid() const {
        return HasSignature(signature.data());
    }
    /// The code length in bytes.
    [[nodiscard]] u32 LengthBytes() const {
        return length_word >> 8;
    }
    /// The code length in 32-bit words.
    [[nodiscard]] u32 NumWords() const {
        return length_word >> 10;
    }
};
static_assert(sizeof(BinaryInfo) == 32);

/// Finds the footer by reading the code in place: at the position the leading word announces,
/// else by a scan of the first 16384 words. A footer that is not found stops the process.
[[nodiscard]] BinaryInfo SearchBinaryInfo(const u32* code);

/// The same search through the guest memory reader, which never faults: the announced position,
/// then this thread's cache of earlier finds, then a scan in chunks of 1032 words; an unreadable
/// start or an unsuccessful scan falls back to SearchBinaryInfo.
[[nodiscard]] BinaryInfo SearchBinaryInfoBacked(const u32* code);

} // namespace AmdGpu
