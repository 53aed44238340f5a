/*
 * Finds a vertex shader's fetch shader in guest memory and parses it into the list of vertex
 * attributes it loads. ParseFetchShader takes the address from two user-data words and checks a
 * per-thread cache keyed by address. Each cache entry keeps the exact code words it parsed, and
 * every hit is compared against current memory. On a miss it reads the code page by page, decodes
 * it up to S_SETPC_B64 and caches the result under a fresh stamp. FetchShaderParseStamp runs the
 * same lookup without parsing, and an atomically stored mask reader can turn lookups off.
 */
#include "shader_recompiler/frontend/fetch_shader.h"

#include <algorithm>
#include <array>
#include <atomic>

#include <tsl/robin_map.h>

#include "common/log.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {

namespace {

// Reads never cross a page in one call, so an unreadable page ends the read while the words from
// earlier pages are kept.
constexpr u32 PageBytes = 4096;
/// Words of zeros after the code read, so that an instruction cut off by the end of readable
/// code decodes without running past the buffer and is then found to reach beyond the code.
constexpr u32 PadWords = 4;
// Size of the load table: SMRD destinations at or above 104 are ignored, and descriptor registers
// at or above it are refused.
constexpr u32 NumScalarRegs = 104;
constexpr u64 OptFetchCacheBit = 1;
// When the cache holds this many entries, the next insert clears all of it rather than evicting a
// single entry.
constexpr std::size_t MaxCacheEntries = 4096;

// Null until SetOptimizationMaskReader stores a reader; the release store pairs with the acquire
// loads that read it.
std::atomic<OptimizationMaskReader> g_mask_reader{nullptr};

// A cached parse: the exact code words parsed (compared with guest memory at every hit), the
// result, and its stamp.
struct CachedParse {
    std::vector<u32> code;
    FetchShaderData data;
    u64 stamp = 0;
};

/// The next parse stamp, unique across threads (never 0 nor NoFetchShaderStamp in practice).
u64 NextStamp() {
    // The atomic increment alone makes stamps unique, and adding one makes the first stamp 1
    // rather than 0.
    static std::atomic<u64> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

using ParseCache = tsl::robin_map<VAddr, CachedParse>;

ParseCache& ThreadCache() {
    // One cache per thread, so lookups need no lock; a maximum load factor of 1.0 lets the table
    // fill to one entry per bucket before it grows.
    thread_local ParseCache cache = [] {
        ParseCache c;
        c.max_load_factor(1.0f);
        return c;
    }();
    return cache;
}

bool CacheBypassed() {
    const OptimizationMaskReader reader = g_mask_reader.load(std::memory_order_acquire);
    // Bit 1 of the mask turns cache lookups off; with no reader installed, the cache is used.
    return reader != nullptr && ((reader() >> OptFetchCacheBit) & 1) != 0;
}

/// Reads up to MaxFetchShaderBytes of code at `address`, page by page, stopping at the first
/// page that is not readable guest memory.
std::vector<u32> ReadCode(VAddr address) {
    std::vector<u32> words;
    // Reserving room for the padding lets Parse, which receives this vector by move, append its
    // zero words without reallocating.
    words.reserve(MaxFetchShaderBytes / 4 + PadWords);
    u64 offset = 0;
    while (offset < MaxFetchShaderBytes) {
        const VAddr at = address + offset;
        // Each chunk stops at a page end: from 0x1FF8 the first chunk is 8 bytes, then 4088 bytes
        // from 0x2000, for 4096 in all. Rounding down to whole words means an address 2 bytes
        // short of a page end gives a chunk of 0, which ends the read.
        const u64 to_page_end = PageBytes - (at % PageBytes);
        const u64 chunk = std::min<u64>(to_page_end, MaxFetchShaderBytes - offset) & ~u64{3};
        if (chunk == 0) {
            break;
        }
        const std::size_t old_size = words.size();
        words.resize(old_size + chunk / 4);
        // A failed read drops only this chunk's words and keeps those already read.
        if (!ReadGuestMemory(at, words.data() + old_size, chunk)) {
            words.resize(old_size);
            break;
        }
        offset += chunk;
    }
    return words;
}

/// True when the guest memory at `address` still holds `code`.
bool SameCode(VAddr address, const std::vector<u32>& code) {
    // The buffer is reused per thread so a cache hit does not allocate; an unreadable range counts
    // as changed code.
    thread_local std::vector<u32> now;
    now.resize(code.size());
    if (!ReadGuestMemory(address, now.data(), now.size() * sizeof(u32))) {
        return false;
    }
    return now == code;
}

// What an SMRD load last wrote into a scalar register: the dword offset from its control word and
// the first register of its base pair.
struct LoadEntry {
    u32 dword_offset = 0;
    u32 base_reg = 0;
};

/// Parses the code words; the parsed words end up in `used` (through the return).
std::optional<FetchShaderData> Parse(VAddr address, std::vector<u32> words,
                                     std::vector<u32>& used) {
    const std::size_t readable = words.size();
    // Zero words past the readable code let the decoder finish an instruction that is cut off at
    // the end instead of stopping the process; the check after decoding then refuses that
    // instruction.
    words.resize(readable + PadWords, 0);
    FetchShaderData data{};
    std::array<LoadEntry, NumScalarRegs> loads{};
    u32 slot = 0;
    GcnDecodeContext decoder;
    GcnCodeSlice slice{words.data(), words.data() + words.size()};
    while (true) {
        // An instruction that would start at or past the readable words means no S_SETPC_B64 was
        // met.
        if (static_cast<std::size_t>(slice.position() - words.data()) >= readable) {
            LOG_ERROR("Render.Recompiler",
                      "Fetch shader at {:#x} has no return within {} readable bytes", address,
                      readable * 4);
            return std::nullopt;
        }
        const GcnInst inst = decoder.decodeInstruction(slice);
        // The instruction ended inside the padding, so it reached beyond the readable code.
        if (static_cast<std::size_t>(slice.position() - words.data()) > readable) {
            LOG_ERROR("Render.Recompiler",
                      "Fetch shader at {:#x} has no return within {} readable bytes", address,
                      readable * 4);
            return std::nullopt;
        }
        // Counts every instruction up to and including the S_SETPC_B64.
        data.code_bytes += inst.length;
        if (inst.opcode == Opcode::S_SETPC_B64) {
            break;
        }
        if (inst.inst_class == InstClass::ScalarMemoryRead) {
            const u32 dst = inst.dst[0].code;
            if (dst < NumScalarRegs) {
                // Records the low 8 control bits as the offset and the source code times two as
                // the base register, so code 2 gives s4. A later load into the same register
                // replaces the entry.
                loads[dst] = {static_cast<u32>(inst.control & 0xFF), inst.src[0].code * 2};
            }
            continue;
        }
        // A V_ADD_I32 into v0 gives the base vertex register and one into v3 gives the base
        // instance register; any other destination stops the process.
        if (inst.opcode == Opcode::V_ADD_I32) {
            const u32 dst = inst.dst[0].code;
            if (dst == 0) {
                data.base_vertex_sgpr = static_cast<u8>(inst.src[0].code);
            } else if (dst == 3) {
                data.base_instance_sgpr = static_cast<u8>(inst.src[0].code);
            } else {
                SHADER_UNREACHABLE("Unreachable code!");
            }
            continue;
        }
        if (inst.inst_class == InstClass::BufferFormat) {
            // The descriptor register is the source code times four, so code 2 gives s8. An entry
            // that no load wrote stays at offset 0 with base 0.
            const u32 desc_reg = inst.src[2].code * 4;
            if (desc_reg >= NumScalarRegs) {
                LOG_ERROR("Render.Recompiler",
                          "Fetch shader at {:#x} loads through descriptor register s{}", address,
                          desc_reg);
                return std::nullopt;
            }
            const LoadEntry& load = loads[desc_reg];
            VertexAttribute attr{};
            // Slots count only formatted loads, in code order.
            attr.slot = static_cast<u8>(slot++);
            attr.first_vgpr = static_cast<u8>(inst.src[1].code);
            attr.component_count = static_cast<u8>((inst.control >> 56) & 7);
            attr.sgpr_base = static_cast<u8>(load.base_reg);
            attr.dword_offset = static_cast<u8>(load.dword_offset);
            attr.index_vgpr = static_cast<u8>(inst.src[0].code);
            attr.buffer_offset = static_cast<u8>(inst.control & 0xFF);
            // Only typed loads carry data and number formats (control bits 19-22 and 23-25);
            // untyped loads keep 0.
            if (inst.opcode >= Opcode::TBUFFER_LOAD_FORMAT_X &&
                inst.opcode <= Opcode::TBUFFER_LOAD_FORMAT_XYZW) {
                attr.dfmt = static_cast<u8>((inst.control >> 19) & 0xF);
                attr.nfmt = static_cast<u8>((inst.control >> 23) & 0x7);
            }
            data.attributes.push_back(attr);
        }
    }
    // Trims the padding and any words after the S_SETPC_B64, so the cache later compares exactly
    // the parsed code.
    words.resize(data.code_bytes / 4);
    used = std::move(words);
    return data;
}

} // namespace

void SetOptimizationMaskReader(OptimizationMaskReader reader) {
    g_mask_reader.store(reader, std::memory_order_release);
}

std::optional<u64> ReadOptimizationMask() {
    const OptimizationMaskReader reader = g_mask_reader.load(std::memory_order_acquire);
    if (reader == nullptr) {
        return std::nullopt;
    }
    return reader();
}

VAddr GetFetchShaderAddress(const Shader::Info& info, u32 sgpr_base) {
    const UserDataSource src = info.GetUserDataSource();
    // The cast before adding keeps a huge sgpr_base from wrapping; too few user-data words give
    // address 0. For example, words 0x1000 and 0x1 give 0x100001000.
    if (static_cast<std::size_t>(sgpr_base) + 2 > src.user_data.size()) {
        return 0;
    }
    return u64{src.user_data[sgpr_base]} | (u64{src.user_data[sgpr_base + 1]} << 32);
}

std::optional<FetchShaderData> ParseFetchShader(const Shader::Info& info) {
    if (!info.has_fetch_shader) {
        return std::nullopt;
    }
    // A replay answers from its recorded parse without touching guest memory, and one with no
    // recorded parse gives empty.
    if (Info::replay != nullptr) {
        if (Info::replay->fetch_data == nullptr) {
            return std::nullopt;
        }
        return *Info::replay->fetch_data;
    }
    const VAddr address = GetFetchShaderAddress(info, info.fetch_shader_sgpr_base);
    ParseCache& cache = ThreadCache();
    // A hit must still match the words in guest memory, so rewritten code is parsed again.
    if (!CacheBypassed()) {
        const auto it = cache.find(address);
        if (it != cache.end() && SameCode(address, it->second.code)) {
            return it->second.data;
        }
    }
    std::vector<u32> used;
    std::optional<FetchShaderData> data = Parse(address, ReadCode(address), used);
    if (!data) {
        // A failed parse also removes any stale entry for the address, so a later stamp query
        // gives 0.
        cache.erase(address);
        return std::nullopt;
    }
    if (cache.size() >= MaxCacheEntries) {
        cache.clear();
    }
    // Inserted even while lookups are bypassed; it replaces any stale entry and gets a new stamp.
    cache.insert_or_assign(address, CachedParse{std::move(used), *data, NextStamp()});
    return data;
}

u64 FetchShaderParseStamp(const Shader::Info& info) {
    if (!info.has_fetch_shader) {
        return NoFetchShaderStamp;
    }
    // Replay and bypass give 0 because no cached parse backs what ParseFetchShader returns in
    // those cases.
    if (Info::replay != nullptr || CacheBypassed()) {
        return 0;
    }
    const VAddr address = GetFetchShaderAddress(info, info.fetch_shader_sgpr_base);
    ParseCache& cache = ThreadCache();
    const auto it = cache.find(address);
    // Same check as the lookup in ParseFetchShader, so a nonzero stamp means the cache would
    // answer now.
    if (it == cache.end() || !SameCode(address, it->second.code)) {
        return 0;
    }
    return it->second.stamp;
}

} // namespace Shader::Gcn
