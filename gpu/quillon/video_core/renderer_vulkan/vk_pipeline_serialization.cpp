/*
 * Turns compiled shader permutations and pipeline keys into sealed byte records for the pipeline
 * cache, and reads those records back with strict checks. Writers build an Archive through a
 * Writer in a fixed field order, and each matching reader walks that same order with a Reader,
 * refusing the record on any short read, oversize count or out-of-range value. Shader meta records
 * carry the specialization, the raw persistent part of Shader::Info, the flat buffer, the walker
 * inputs and the replay descriptors. Pipeline key records begin with a kind word that picks the
 * compute or graphics layout. The Register* functions name each blob and hand it to the store only
 * when the store is open.
 */
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "shader_recompiler/walker_inputs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_blob_store.h"

namespace Vulkan {

using Serialization::Archive;
using Serialization::Reader;
using Serialization::Writer;

namespace {

/// A fetch-shader data record's marker (any non-zero value means present when read).
constexpr u64 FetchMarker = 40;
/// Generous bounds on the lists of a record (far above what a shader has).
constexpr u64 MaxSpecializations = 256;
// Readers pass these caps to ReadList and ReadFixedList so a corrupt count is refused before it
// can size a huge allocation.
constexpr u64 MaxVertexAttributes = 32;
constexpr u64 MaxFlatBufWords = 0xFFFF;
constexpr u64 MaxAuxWords = u64{1} << 22;

// Writes all N slots of the fixed array, with unused slots zeroed, followed by the real count. The
// record size therefore depends only on N. For example, a list of 3 entries with N = 32 writes 32
// * sizeof(T) bytes and then the value 3.
template <typename T, std::size_t N>
void WriteFixedList(Writer& w, const boost::container::static_vector<T, N>& list) {
    std::array<T, N> storage{};
    std::copy(list.begin(), list.end(), storage.begin());
    w.WriteBytes(storage.data(), sizeof(storage));
    w.Write<u64>(list.size());
}

// Mirror of WriteFixedList. It reads the full N-slot array, then the count, and keeps only the
// first count entries. A count above N, or a short read, returns false and leaves the list
// untouched.
template <typename T, std::size_t N>
bool ReadFixedList(Reader& r, boost::container::static_vector<T, N>& list) {
    std::array<T, N> storage{};
    r.ReadBytes(storage.data(), sizeof(storage));
    const u64 count = r.Read<u64>();
    if (r.failed() || count > N) {
        return false;
    }
    list.assign(storage.begin(), storage.begin() + count);
    return true;
}

/// The 16-byte buffer descriptor a vertex attribute reads, for the replay section.
Shader::Info::ReplaySharp ReplayEntry(const Shader::Info& info,
                                      const Shader::Gcn::VertexAttribute& attribute) {
    // The descriptor comes from one of two places. When a static replay record is installed, the
    // entry is looked up there by (sgpr_base, dword_offset). Otherwise it is read from the live
    // user data or guest memory. Any source that cannot supply it leaves desc zeroed.
    Shader::Info::ReplaySharp entry{};
    entry.sgpr_base = attribute.sgpr_base;
    entry.dword_offset = attribute.dword_offset;
    if (Shader::Info::ReplayRecord* replay = Shader::Info::replay) {
        const auto it = std::find_if(replay->sharps.begin(), replay->sharps.end(),
                                     [&](const Shader::Info::ReplaySharp& sharp) {
                                         return sharp.sgpr_base == entry.sgpr_base &&
                                                sharp.dword_offset == entry.dword_offset;
                                     });
        // A lookup miss is flagged on the replay record rather than failing, and the entry is
        // still returned with a zero descriptor.
        if (it == replay->sharps.end()) {
            replay->missed = true;
        } else {
            std::memcpy(entry.desc, it->desc, sizeof(entry.desc));
        }
        return entry;
    }
    const Shader::UserDataSource src = info.GetUserDataSource();
    // For this base the descriptor sits directly in user data at dword_offset, so four dwords must
    // fit. With 16 user-data dwords, an offset of 12 passes and 13 is skipped.
    if (attribute.sgpr_base == Shader::TessConstsInUserData) {
        if (u64{attribute.dword_offset} + 4 <= src.user_data.size()) {
            std::memcpy(entry.desc, src.user_data.data() + attribute.dword_offset, 16);
        }
        return entry;
    }
    // Both dwords of the table address must be present in user data, or the descriptor stays zero.
    if (u64{attribute.sgpr_base} + 2 > src.user_data.size()) {
        return entry;
    }
    // The low dword and the next dword form a 64-bit table address, which is cut to 48 bits.
    // Example: 0x1000 and 0xFFFF0001 give 0x100001000, and a dword_offset of 4 reads 16 bytes at
    // 0x100001010.
    const u64 table = (u64{src.user_data[attribute.sgpr_base]} |
                       (u64{src.user_data[attribute.sgpr_base + 1]} << 32)) &
                      ((u64{1} << 48) - 1);
    Shader::ReadGuestMemory(table + u64{attribute.dword_offset} * 4, entry.desc, 16);
    return entry;
}

bool ValidBlendFactor(u32 factor) {
    return factor <= 20 && factor != 11 && factor != 12;
}

// Accepts a power of two from 1 to 16, or 0 only when zero_allowed is set. For example, 8 passes
// while 6 and 32 fail.
bool ValidSampleCount(u32 count, bool zero_allowed) {
    return (zero_allowed && count == 0) ||
           (count != 0 && count <= 16 && std::has_single_bit(count));
}

// Linear scan of the surface format table; a format is valid only if some entry maps to it.
bool ValidVertexFormat(vk::Format format) {
    for (const auto& entry : LiverpoolToVK::SurfaceFormats()) {
        if (entry.vk_format == format) {
            return true;
        }
    }
    return false;
}

} // namespace

// "{:#018x}" prints 0x plus 16 zero-padded hex digits, so a hash of 0x2a becomes
// "0x000000000000002a". The other names add a prefix or an index to this same form.
std::string MetaName(u64 perm_hash) {
    return fmt::format("{:#018x}", perm_hash);
}

std::string BinaryName(u64 shader_hash, u64 perm_index) {
    return fmt::format("{:#018x}_{}", shader_hash, perm_index);
}

std::string ComputeKeyName(u64 key) {
    return fmt::format("c_{:#018x}", key);
}

std::string GraphicsKeyName(u64 key_hash) {
    return fmt::format("g_{:#018x}", key_hash);
}

// Five words is the size of a SPIR-V module header, so anything shorter or with a different first
// word is rejected.
bool LooksLikeSpirv(std::span<const u32> words) {
    return words.size() >= 5 && words[0] == SpirvMagic;
}

// ---- Shader meta record ------------------------------------------------------------------------

std::optional<std::vector<u8>> ShaderMetaRecord(const Shader::Info& info,
                                                const Shader::Gcn::FetchShaderData* fetch,
                                                const Shader::StageSpecialization& specialization,
                                                u64 perm_hash, u64 perm_index) {
    // A live walker with empty inputs cannot be rebuilt on load, so no record is produced and the
    // caller stores nothing.
    if (info.srt_info.walker != nullptr && info.walker_inputs.Empty()) {
        // Machine code is never stored, and without its inputs the walker cannot be made again.
        return std::nullopt;
    }
    // The field order below is the contract with LoadShaderMeta; adding, removing or reordering a
    // write needs the same change there.
    Archive archive;
    Writer w{archive};
    w.Write<u32>(Serialization::ShaderMetaVersion());
    w.Write<u32>(Serialization::ShaderBinaryVersion());
    w.Write<u64>(perm_hash);
    w.Write<u64>(perm_index);

    w.Write(specialization.start);
    w.Write(specialization.runtime_info);
    // The mask is stored as a '0'/'1' string, and LoadShaderMeta requires exactly 128 such
    // characters.
    w.WriteText(specialization.bound_mask.to_string());
    if (specialization.fetch_shader_data) {
        const Shader::Gcn::FetchShaderData& data = *specialization.fetch_shader_data;
        // Only whether this word is nonzero matters to the reader; zero means no fetch data
        // follows.
        w.Write<u64>(FetchMarker);
        w.Write<u32>(data.code_bytes);
        w.Write<u8>(data.base_vertex_sgpr);
        w.Write<u8>(data.base_instance_sgpr);
        w.WriteList(data.attributes);
    } else {
        w.Write<u64>(0);
    }
    w.WriteList(specialization.vs_attribs);
    w.WriteList(specialization.buffers);
    w.WriteList(specialization.images);
    w.WriteList(specialization.fmasks);
    w.WriteList(specialization.samplers);

    // Only the InfoPersistent base of info is copied as raw bytes; the rest of Info is not part of
    // the record.
    w.WriteBytes(static_cast<const Shader::InfoPersistent*>(&info), sizeof(Shader::InfoPersistent));
    w.WriteList(info.flat_buf);
    // The walker pointer and its code size refer to memory of the current run, so they are zeroed
    // before the SRT info is written.
    Shader::PersistentSrtInfo srt = info.srt_info;
    srt.walker = nullptr;
    srt.code_size = 0;
    w.Write(srt);
    const std::vector<u8> walker =
        info.walker_inputs.Empty() ? std::vector<u8>{} : info.walker_inputs.Serialize();
    w.Write<u64>(walker.size());
    w.WriteBytes(walker.data(), walker.size());

    // Replay entries are recorded only for attributes of the fetch shader passed in, not for
    // specialization.fetch_shader_data.
    std::vector<Shader::Info::ReplaySharp> entries;
    if (fetch != nullptr) {
        for (const auto& attribute : fetch->attributes) {
            entries.push_back(ReplayEntry(info, attribute));
        }
    }
    w.Write<u32>(ReplayTag);
    w.Write<u32>(static_cast<u32>(entries.size()));
    for (const auto& entry : entries) {
        w.Write(entry);
    }
    // Seal appends a checksum over the payload; readers receive the payload unsealed.
    return Serialization::Seal(std::move(archive.data));
}

bool LoadShaderMeta(Archive& archive, Shader::Info& info,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch,
                    Shader::StageSpecialization& specialization, u64& perm_index,
                    std::optional<std::vector<Shader::Info::ReplaySharp>>* replay,
                    bool register_walker) {
    Reader r{archive};
    if (r.Read<u32>() != Serialization::ShaderMetaVersion() ||
        r.Read<u32>() != Serialization::ShaderBinaryVersion()) {
        return false;
    }
    // The value is read only to advance past it.
    r.Read<u64>(); // the permutation hash names the blob
    perm_index = r.Read<u64>();

    // Specialization.
    r.Read(specialization.start);
    r.Read(specialization.runtime_info);
    std::string bits;
    // The length and character checks run before the std::bitset constructor, which throws on
    // characters other than '0' and '1'.
    if (!r.ReadText(bits, 128) || bits.size() != 128 ||
        bits.find_first_not_of("01") != std::string::npos) {
        return false;
    }
    specialization.bound_mask = std::bitset<Shader::StageSpecialization::MaxStageResources>{bits};
    // Any nonzero marker means fetch data follows. With a zero marker,
    // specialization.fetch_shader_data is left as it was.
    if (r.Read<u64>() != 0) {
        Shader::Gcn::FetchShaderData data;
        data.code_bytes = r.Read<u32>();
        data.base_vertex_sgpr = r.Read<u8>();
        data.base_instance_sgpr = r.Read<u8>();
        if (!r.ReadList(data.attributes, MaxVertexAttributes)) {
            return false;
        }
        specialization.fetch_shader_data = std::move(data);
    }
    if (!r.ReadList(specialization.vs_attribs, MaxSpecializations) ||
        !r.ReadList(specialization.buffers, MaxSpecializations) ||
        !r.ReadList(specialization.images, MaxSpecializations) ||
        !r.ReadList(specialization.fmasks, MaxSpecializations) ||
        !r.ReadList(specialization.samplers, MaxSpecializations)) {
        return false;
    }

    // Description.
    r.ReadBytes(static_cast<Shader::InfoPersistent*>(&info), sizeof(Shader::InfoPersistent));
    if (r.failed()) {
        return false;
    }
    // Sanitize runs right after the raw byte copy and before the stage values are range-checked
    // and compared against runtime_info.
    info.Sanitize();
    const u32 hw_stage = static_cast<u32>(info.stage);
    const u32 sw_stage = static_cast<u32>(info.l_stage);
    // Both stage numbers must be in range and must match the stages recorded in runtime_info, so a
    // record whose description and specialization disagree is refused.
    if (hw_stage > 6 || sw_stage > 5 ||
        static_cast<u32>(specialization.runtime_info.hw_stage) != hw_stage ||
        static_cast<u32>(specialization.runtime_info.stage) != sw_stage) {
        return false;
    }
    if (info.stage == Shader::HwStage::Geometry) {
        // The copy shader's address belonged to the run that stored the record (permutations
        // compare its hash only).
        specialization.runtime_info.hw.gs_info.vs_copy = 0;
        specialization.runtime_info.hw.gs_info.vs_copy_size = 0;
    }
    info.flat_buf.clear();
    if (!r.ReadList(info.flat_buf, MaxFlatBufWords)) {
        return false;
    }
    Shader::PersistentSrtInfo srt;
    r.Read(srt);
    const u64 walker_bytes = r.Read<u64>();
    // The length is checked against the bytes left before it sizes the buffer below.
    if (r.failed() || walker_bytes > r.Remaining()) {
        return false;
    }
    std::vector<u8> walker(walker_bytes);
    r.ReadBytes(walker.data(), walker_bytes);
    // The stored SRT info is not copied into info. It is used only in the consistency check when
    // no walker is stored.
    info.srt_info = Shader::PersistentSrtInfo{};
    info.walker_inputs = Shader::WalkerInputs{};
    // With walker inputs, the flat buffer size and DMA start come from the parsed inputs. The
    // walker itself is rebuilt only when register_walker is set, and a failed rebuild refuses the
    // record.
    if (walker_bytes != 0) {
        if (!Shader::WalkerInputs::Parse(walker, info.walker_inputs) ||
            info.walker_inputs.Empty()) {
            return false;
        }
        info.srt_info.flat_buf_size = info.walker_inputs.flat_dwords;
        info.srt_info.dma_start = info.walker_inputs.dma_mask_dword;
        if (register_walker && !Shader::RegenerateWalker(info.walker_inputs, info.srt_info)) {
            return false;
        }
    } else if (srt.flat_buf_size != Shader::NumUserDataRegs || srt.dma_start != 0) {
        return false; // a flat buffer beyond the user data needs a walker
    }

    // Replay section.
    if (replay != nullptr) {
        // The replay section is optional. If fewer than 8 bytes remain, or the tag differs,
        // *replay stays empty and the record is still accepted.
        replay->reset();
        if (r.Remaining() >= 8) {
            const u32 tag = r.Read<u32>();
            if (tag == ReplayTag) {
                const u32 count = r.Read<u32>();
                // The count is capped both by MaxReplayEntries and by the bytes left, so an entry
                // can never be read past the end.
                if (count > MaxReplayEntries ||
                    u64{count} * sizeof(Shader::Info::ReplaySharp) > r.Remaining()) {
                    return false;
                }
                std::vector<Shader::Info::ReplaySharp> entries(count);
                r.ReadBytes(entries.data(), entries.size() * sizeof(Shader::Info::ReplaySharp));
                *replay = std::move(entries);
            }
        }
    }
    // Short reads leave the reader in a failed state, so this single check catches any read above
    // that ran past the end, including reads that were not checked on their own.
    if (r.failed()) {
        return false;
    }
    if (info.stage == Shader::HwStage::Vertex &&
        specialization.runtime_info.hw.vs_info.object_motion) {
        return false;
    }
    // fetch is assigned only when fetch data was present; otherwise it keeps its incoming value.
    if (specialization.fetch_shader_data) {
        fetch = specialization.fetch_shader_data;
    }
    return true;
}

// ---- Pipeline key record -----------------------------------------------------------------------

std::vector<u8> ComputeKeyRecord(ComputePipelineKey key) {
    Archive archive;
    Writer w{archive};
    w.Write<u32>(Serialization::PipelineKeyVersion());
    // Kind word: 1 marks a compute record and 0 a graphics one, matching the first value
    // ReadPipelineKeyRecord reads.
    w.Write<u32>(1);
    w.Write<u64>(key);
    return Serialization::Seal(std::move(archive.data));
}

std::vector<u8> GraphicsKeyRecord(const GraphicsPipelineKey& key,
                                  const GraphicsPipeline::SerializationSupport& support,
                                  bool discard_stage) {
    Archive archive;
    Writer w{archive};
    w.Write<u32>(Serialization::PipelineKeyVersion());
    w.Write<u32>(0);
    w.Write(key);
    WriteFixedList(w, support.vertex_attributes);
    WriteFixedList(w, support.vertex_bindings);
    WriteFixedList(w, support.vertex_divisors);
    // The chained-struct pointer and the sample mask pointer would point into this run's memory,
    // so a copy with both cleared is written.
    vk::PipelineMultisampleStateCreateInfo multisample = support.multisample_state;
    multisample.pNext = nullptr;
    multisample.pSampleMask = nullptr;
    w.Write(multisample);
    w.WriteList(support.aux_tcs_spirv);
    w.WriteList(support.aux_tes_spirv);
    // The flag is 1 only with a non-empty SPIR-V list; a record without a discard stage stores an
    // empty list. The reader checks that these two agree.
    w.Write<u8>(discard_stage ? 1 : 0);
    w.WriteList(discard_stage ? support.discard_fs_spirv : std::vector<u32>{});
    return Serialization::Seal(std::move(archive.data));
}

bool ValidateGraphicsKey(const GraphicsPipelineKey& key) {
    constexpr std::array<u32, 15> primitives{1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 17, 19, 20, 21};
    // Each key field is checked against the set of values listed here, and any value outside it
    // fails the whole key. Sample counts must be nonzero powers of two up to 16.
    if (std::find(primitives.begin(), primitives.end(), key.PrimitiveType()) == primitives.end() ||
        key.PolygonMode() > 2 || key.DepthFormat() == 2 || key.num_color_attachments > 8 ||
        key.patch_control_points > 32 || key.stage_hashes[3] == 0 ||
        !ValidSampleCount(key.num_samples, false) || !ValidSampleCount(key.depth_samples, false)) {
        return false;
    }
    // Per-attachment sample counts may also be 0.
    for (const u8 samples : key.color_samples) {
        if (!ValidSampleCount(samples, true)) {
            return false;
        }
    }
    // A zero format word is accepted as is; any other value must appear in the surface format
    // table.
    for (const u32 format : key.vertex_formats) {
        if (format != 0 && !ValidVertexFormat(static_cast<vk::Format>(format))) {
            return false;
        }
    }
    // Only the first num_color_attachments entries are checked, and 8 at most, as bounded above.
    for (u32 i = 0; i < key.num_color_attachments; ++i) {
        const u32 word = key.color_buffers[i].format;
        const u32 data_format = GraphicsPipelineKey::DataFormat(word);
        // A data format of zero is allowed; any other value must map, together with its number
        // format, to a defined Vulkan format.
        if (data_format != 0 &&
            LiverpoolToVK::TrySurfaceFormat(
                static_cast<AmdGpu::DataFormat>(data_format),
                static_cast<AmdGpu::NumberFormat>(GraphicsPipelineKey::NumberFormat(word))) ==
                vk::Format::eUndefined) {
            return false;
        }
        const u32 blend = key.blend_controls[i];
        // Blend word layout as checked here: 5-bit factors at bits 0 and 8, and a 3-bit field at
        // bit 5 that must not exceed 4. For example, 0x21 gives factor 1, field 1 and factor 0,
        // and passes.
        if (!ValidBlendFactor(blend & 0x1F) || !ValidBlendFactor((blend >> 8) & 0x1F) ||
            ((blend >> 5) & 7) > 4) {
            return false;
        }
        // When bit 29 is set, a second pair of 5-bit factors at bits 16 and 24 and a 3-bit field
        // at bit 21 go through the same checks.
        if (((blend >> 29) & 1) != 0 &&
            (!ValidBlendFactor((blend >> 16) & 0x1F) || !ValidBlendFactor((blend >> 24) & 0x1F) ||
             ((blend >> 21) & 7) > 4)) {
            return false;
        }
    }
    // 0xCC is accepted without the lookup; any other value must be one of the listed codes.
    if (key.logic_op != 0xCC) {
        constexpr std::array<u32, 17> codes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x5A, 0x66, 0x77,
                                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
        if (std::find(codes.begin(), codes.end(), key.logic_op) == codes.end()) {
            return false;
        }
    }
    return true;
}

bool ReadPipelineKeyRecord(Archive& archive, PipelineKeyRecord& record) {
    Reader r{archive};
    record.kind = r.Read<u32>();
    // The version word has already been consumed, so the kind comes first here; any value other
    // than 0 or 1 is refused.
    if (r.failed() || record.kind > 1) {
        return false;
    }
    if (record.kind == 1) {
        record.compute_key = r.Read<u64>();
        return !r.failed();
    }
    r.Read(record.graphics_key);
    GraphicsPipeline::SerializationSupport& support = record.support;
    if (!ReadFixedList(r, support.vertex_attributes) ||
        !ReadFixedList(r, support.vertex_bindings) || !ReadFixedList(r, support.vertex_divisors)) {
        return false;
    }
    // Pointers read from the record are cleared at once, so no stored address is ever used.
    r.Read(support.multisample_state);
    support.multisample_state.pNext = nullptr;
    support.multisample_state.pSampleMask = nullptr;
    if (!r.ReadList(support.aux_tcs_spirv, MaxAuxWords) ||
        !r.ReadList(support.aux_tes_spirv, MaxAuxWords)) {
        return false;
    }
    const u8 discard = r.Read<u8>();
    // The list is read whatever the flag says, because the writer always writes it; the flag
    // itself must be 0 or 1.
    if (!r.ReadList(support.discard_fs_spirv, MaxAuxWords) || discard > 1) {
        return false;
    }
    record.discard_stage = discard == 1;
    // The checks below require a valid key, a multisample struct of the right type with a valid
    // sample count, and any aux SPIR-V to start with the magic word. A discard flag of 1 must come
    // with SPIR-V, and a flag of 0 with an empty list.
    if (!ValidateGraphicsKey(record.graphics_key) ||
        support.multisample_state.sType != vk::StructureType::ePipelineMultisampleStateCreateInfo ||
        !ValidSampleCount(static_cast<u32>(support.multisample_state.rasterizationSamples),
                          false) ||
        (!support.aux_tcs_spirv.empty() && !LooksLikeSpirv(support.aux_tcs_spirv)) ||
        (!support.aux_tes_spirv.empty() && !LooksLikeSpirv(support.aux_tes_spirv)) ||
        record.discard_stage != LooksLikeSpirv(support.discard_fs_spirv) ||
        (!record.discard_stage && !support.discard_fs_spirv.empty())) {
        return false;
    }
    for (const auto& attribute : support.vertex_attributes) {
        // Locations and bindings must be below 32, the format must be in the surface format table,
        // and the offset must be 0.
        if (attribute.location >= 32 || attribute.binding >= 32 ||
            !ValidVertexFormat(attribute.format) || attribute.offset != 0) {
            return false;
        }
    }
    for (const auto& binding : support.vertex_bindings) {
        // The input rate must be vertex or instance (0 or 1), and the stride must be at most
        // 0x3FFF.
        if (binding.binding >= 32 || static_cast<u32>(binding.inputRate) > 1 ||
            binding.stride > 0x3FFF) {
            return false;
        }
    }
    for (const auto& divisor : support.vertex_divisors) {
        if (divisor.binding >= 32) {
            return false;
        }
    }
    return true;
}

// ---- Writers -----------------------------------------------------------------------------------

void RegisterShaderMeta(Storage::DataBase& store, const Shader::Info& info,
                        const Shader::Gcn::FetchShaderData* fetch,
                        const Shader::StageSpecialization& specialization, u64 perm_hash,
                        u64 perm_index) {
    // A closed store makes this a no-op, and no record is built.
    if (!store.IsOpened()) {
        return;
    }
    // When ShaderMetaRecord has no value, nothing is saved.
    if (auto record = ShaderMetaRecord(info, fetch, specialization, perm_hash, perm_index)) {
        store.Save(Storage::BlobType::ShaderMeta, MetaName(perm_hash), std::move(*record));
    }
}

void RegisterShaderBinary(Storage::DataBase& store, std::span<const u32> spirv, u64 shader_hash,
                          u64 perm_index) {
    if (!store.IsOpened()) {
        return;
    }
    // The SPIR-V words are copied byte for byte into the payload before it is sealed. The copy is
    // skipped for an empty span, whose data pointer may be null.
    std::vector<u8> bytes(spirv.size_bytes());
    if (!spirv.empty()) {
        std::memcpy(bytes.data(), spirv.data(), spirv.size_bytes());
    }
    store.Save(Storage::BlobType::ShaderBinary, BinaryName(shader_hash, perm_index),
               Serialization::Seal(std::move(bytes)));
}

// Compute pipelines store only their key; the support argument is not used.
void RegisterPipelineData(Storage::DataBase& store, ComputePipelineKey key,
                          const ComputePipeline::SerializationSupport&) {
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::PipelineKey, ComputeKeyName(key), ComputeKeyRecord(key));
}

// The blob is named by key_hash, while the record holds the full key.
void RegisterPipelineData(Storage::DataBase& store, const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsPipeline::SerializationSupport& support,
                          bool discard_stage) {
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::PipelineKey, GraphicsKeyName(key_hash),
               GraphicsKeyRecord(key, support, discard_stage));
}

} // namespace Vulkan
