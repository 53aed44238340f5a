/*
 * Builds the buffer descriptor that a vertex attribute fetches from. GetSharp takes four
 * descriptor words from a recorded replay sharp matching sgpr_base and dword_offset, or from guest
 * memory through a table pointer in user data. It then adds buffer_offset to the base address and,
 * when dfmt is nonzero, overwrites the format fields. A replay miss sets missed, and every failed
 * lookup returns an all-zero descriptor.
 */
#include <algorithm>
#include <cstring>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {

AmdGpu::Buffer VertexAttribute::GetSharp(const Shader::Info& info) const {
    u32 words[4]{};
    if (Info::replay != nullptr) {
        const auto& sharps = Info::replay->sharps;
        const auto it = std::find_if(sharps.begin(), sharps.end(), [&](const auto& s) {
            return s.sgpr_base == sgpr_base && s.dword_offset == dword_offset;
        });
        if (it == sharps.end()) {
            Info::replay->missed = true;
            return AmdGpu::Buffer::FromWords(0, 0, 0, 0);
        }
        std::memcpy(words, it->desc, sizeof(words));
    } else {
        const UserDataSource src = info.GetUserDataSource();
        if (static_cast<std::size_t>(sgpr_base) + 2 > src.user_data.size()) {
            return AmdGpu::Buffer::FromWords(0, 0, 0, 0);
        }
        // Two user-data words form the table pointer, low word first, masked to 48 bits. The
        // descriptor sits dword_offset words into the table.
        const u64 table =
            (u64{src.user_data[sgpr_base]} | (u64{src.user_data[sgpr_base + 1]} << 32)) &
            ((u64{1} << 48) - 1);
        if (!ReadGuestMemory(table + u64{dword_offset} * 4, words, sizeof(words))) {
            return AmdGpu::Buffer::FromWords(0, 0, 0, 0);
        }
    }
    constexpr u64 mask40 = (u64{1} << 40) - 1;
    // The base is 40 bits: all of word 0 plus the low 8 bits of word 1. The sum wraps at 2^40, and
    // only those 8 bits of word 1 change.
    const u64 base = u64{words[0]} | (u64{words[1] & 0xFF} << 32);
    const u64 address = (base + buffer_offset) & mask40;
    words[0] = static_cast<u32>(address);
    words[1] = (words[1] & ~0xFFu) | static_cast<u32>(address >> 32);
    if (dfmt != 0) {
        // The data format goes in bits 15 to 18 of word 3 and the number format in bits 12 to 14.
        words[3] = (words[3] & ~(0xFu << 15)) | (u32{dfmt & 0xFu} << 15);
        words[3] = (words[3] & ~(0x7u << 12)) | (u32{nfmt & 0x7u} << 12);
    }
    return AmdGpu::Buffer::FromWords(words[0], words[1], words[2], words[3]);
}

} // namespace Shader::Gcn
