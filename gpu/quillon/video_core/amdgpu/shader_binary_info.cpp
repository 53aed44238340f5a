/*
 * Locates the 32-byte footer that follows a shader's code. One search reads the code pointer
 * directly and the other goes through the guest memory reader. Both first try the word offset
 * announced by the literal after the leading word, then scan for the signature. The reader-based
 * search also keeps a per-thread table of earlier finds, so later lookups of the same code at the
 * same address skip the scan.
 */
#include "video_core/amdgpu/shader_binary_info.h"

#include "common/assert.h"
#include "shader_recompiler/info.h"

namespace AmdGpu {

namespace {

constexpr u32 ScanWords = 16384;
constexpr u32 ChunkWords = 1024;
// Each read takes 8 words past the chunk's 1024. A footer whose signature starts at the chunk's
// last word therefore still has all its 32 bytes in the buffer when it is copied out.
constexpr u32 ChunkReadWords = ChunkWords + 8;

/// One earlier find of this thread: the code address, its first two words and the footer's word
/// offset.
struct FoundEntry {
    u64 address = 0;
    u32 word0 = 0;
    u32 word1 = 0;
    u32 offset = 0;
};
// 64 slots, indexed by address bits 8 to 13. A newer find in the same slot replaces the older one.
// The stored head words make a slot miss when different code now sits at that address.
thread_local std::array<FoundEntry, 64> found{};

bool Read(u64 address, void* dst, std::size_t size) {
    return Shader::ReadGuestMemory(address, dst, size);
}

/// Reads the 32 bytes at a word offset; true when readable and signed.
bool ReadRecord(u64 address, u64 word_offset, BinaryInfo& out) {
    return Read(address + word_offset * 4, &out, sizeof(out)) && out.Valid();
}

} // namespace

BinaryInfo SearchBinaryInfo(const u32* code) {
    BinaryInfo info;
    if (code[0] == ShaderLeadWord) {
        // The literal counts pairs of words after the two-word instruction: a literal of 10 puts
        // the footer at word 2 × 10 + 2 = 22.
        const u64 offset = 2 * u64{code[1]} + 2;
        if (BinaryInfo::HasSignature(code + offset)) {
            std::memcpy(&info, code + offset, sizeof(info));
            return info;
        }
    }
    for (u32 i = 0; i < ScanWords; ++i) {
        if (BinaryInfo::HasSignature(code + i)) {
            std::memcpy(&info, code + i, sizeof(info));
            return info;
        }
    }
    UNREACHABLE_MSG("Shader binary info not found.");
}

BinaryInfo SearchBinaryInfoBacked(const u32* code) {
    const u64 address = reinterpret_cast<u64>(code);
    u32 head[2];
    if (!Read(address, head, sizeof(head))) {
        return SearchBinaryInfo(code);
    }
    BinaryInfo info;
    if (head[0] == ShaderLeadWord && ReadRecord(address, 2 * u64{head[1]} + 2, info)) {
        return info;
    }
    FoundEntry& entry = found[(address >> 8) & 63];
    if (entry.address == address && entry.word0 == head[0] && entry.word1 == head[1] &&
        ReadRecord(address, entry.offset, info)) {
        return info;
    }
    static thread_local std::array<u32, ChunkReadWords> chunk;
    // A failed read ends the scan early. The function then falls back to the direct search, which
    // stops the process if it finds no footer.
    for (u32 base = 0; base < ScanWords; base += ChunkWords) {
        if (!Read(address + u64{base} * 4, chunk.data(), sizeof(chunk))) {
            break;
        }
        for (u32 i = 0; i < ChunkWords; ++i) {
            if (BinaryInfo::HasSignature(chunk.data() + i)) {
                entry = FoundEntry{address, head[0], head[1], base + i};
                std::memcpy(&info, chunk.data() + i, sizeof(info));
                return info;
            }
        }
    }
    return SearchBinaryInfo(code);
}

} // namespace AmdGpu
