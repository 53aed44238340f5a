/*
 * Builds the record format words and implements the byte copying of the archive writer and reader
 * and the checksum seal. Each version word joins a 16-bit hash of the `kLayout` size and offset
 * table with a per-format number raised by the mode offset; both parts are computed once and
 * cached in function statics. `Writer` writes at the archive offset and grows the buffer as
 * needed. `Reader` fails on the first short read and stays failed. `Seal` and `Unseal` add and
 * strip a trailing XXH3-64 checksum, which is how the records are stored.
 */
#include "video_core/renderer_vulkan/vk_serialization.h"

#include <array>
#include <cstddef>
#include <cstdlib>

#include <xxhash.h>

#include "shader_recompiler/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/specialization.h"
#include "shader_recompiler/walker_inputs.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Serialization {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
/// Sizes and offsets of the structures the records store as raw images.
constexpr std::array<u64, 40> kLayout{
    sizeof(Shader::Backend::Bindings),
    sizeof(Shader::RuntimeInfo),
    offsetof(Shader::RuntimeInfo, sw),
    offsetof(Shader::RuntimeInfo, hw),
    sizeof(Shader::HwFragmentRuntimeInfo),
    offsetof(Shader::HwFragmentRuntimeInfo, color_buffers),
    offsetof(Shader::HwFragmentRuntimeInfo, dof_level),
    sizeof(Shader::HwGeometryRuntimeInfo),
    offsetof(Shader::HwGeometryRuntimeInfo, vs_copy_hash),
    sizeof(Shader::InfoPersistent),
    offsetof(Shader::InfoPersistent, images),
    offsetof(Shader::InfoPersistent, samplers),
    offsetof(Shader::InfoPersistent, fmasks),
    offsetof(Shader::InfoPersistent, ud_mask),
    offsetof(Shader::InfoPersistent, pgm_hash),
    offsetof(Shader::InfoPersistent, stage),
    offsetof(Shader::InfoPersistent, mrt_mask),
    sizeof(Shader::BufferResource),
    sizeof(Shader::ImageResource),
    sizeof(Shader::SamplerResource),
    sizeof(Shader::PersistentSrtInfo),
    sizeof(Shader::Gcn::VertexAttribute),
    sizeof(Shader::VsAttribSpecialization),
    sizeof(Shader::BufferSpecialization),
    sizeof(Shader::ImageSpecialization),
    offsetof(Shader::ImageSpecialization, num_mips),
    sizeof(Shader::FMaskSpecialization),
    sizeof(Shader::SamplerSpecialization),
    sizeof(Shader::Info::ReplaySharp),
    sizeof(Vulkan::GraphicsPipelineKey),
    offsetof(Vulkan::GraphicsPipelineKey, color_buffers),
    offsetof(Vulkan::GraphicsPipelineKey, raster_state),
    sizeof(Shader::Profile),
    offsetof(Shader::Profile, has_stencil_export),
    sizeof(Shader::WalkerOp),
    sizeof(vk::VertexInputAttributeDescription),
    sizeof(vk::VertexInputBindingDescription),
    sizeof(vk::VertexInputBindingDivisorDescriptionEXT),
    sizeof(vk::PipelineMultisampleStateCreateInfo),
    offsetof(vk::PipelineMultisampleStateCreateInfo, alphaToOneEnable),
};
#pragma GCC diagnostic pop

// Only the first character is checked, so a value such as "1x" enables DMA tables and "0" or an
// empty value does not.
bool DmaTables() {
    const char* value = std::getenv("VT_DMA_TABLES");
    return value != nullptr && value[0] == '1';
}

// The fingerprint fills the high half and the format number plus the mode offset fills the low
// half. For example, number 10 with offset 1000 gives a low half of 1010. The sum must stay below
// 65536, or it carries into the fingerprint.
u32 Word(u32 number) {
    return (LayoutFingerprint() << 16) | (number + ModeOffset());
}

} // namespace

// The hash covers the whole `kLayout` array, so changing any listed size or offset changes its
// input. Only the low 16 bits are kept, so two different layouts can still share a fingerprint.
u32 LayoutFingerprint() {
    static const u32 fingerprint =
        static_cast<u32>(XXH3_64bits(kLayout.data(), sizeof(kLayout)) & 0xFFFF);
    return fingerprint;
}

u32 ModeOffset() {
    // The environment is read on the first call only; changing VT_DMA_TABLES later has no effect.
    static const u32 offset = DmaTables() ? 1000 : 0;
    return offset;
}

u32 ShaderMetaVersion() {
    return Word(10);
}

u32 ShaderBinaryVersion() {
    return Word(7);
}

u32 PipelineKeyVersion() {
    return Word(6);
}

// Bytes are written at the current offset, overwriting anything already there. The buffer grows
// only when the write ends past its size.
void Writer::WriteBytes(const void* bytes, u64 size) {
    const u64 end = u64{archive.offset} + size;
    if (end > archive.data.size()) {
        archive.data.resize(end);
    }
    // The copy is skipped for zero bytes because `bytes` may then be null, for example when an
    // empty string_view is written.
    if (size != 0) {
        std::memcpy(archive.data.data() + archive.offset, bytes, size);
    }
    archive.offset = static_cast<u32>(end);
}

bool Reader::ReadBytes(void* destination, u64 size) {
    // Checking against `Remaining` avoids computing offset + size, which could overflow. Once
    // failed, every later read zeroes its destination and returns false, even when enough bytes
    // remain. For example, a u64 read with 4 bytes left fails, and a u32 read after it fails too.
    if (archive.failed || size > archive.Remaining()) {
        archive.failed = true;
        if (size != 0) {
            std::memset(destination, 0, size);
        }
        return false;
    }
    if (size != 0) {
        std::memcpy(destination, archive.data.data() + archive.offset, size);
    }
    archive.offset += static_cast<u32>(size);
    return true;
}

bool Reader::Skip(u64 size) {
    if (archive.failed || size > archive.Remaining()) {
        archive.failed = true;
        return false;
    }
    archive.offset += static_cast<u32>(size);
    return true;
}

bool Reader::ReadText(std::string& text, u64 max_length) {
    const u64 length = Read<u64>();
    // The length is checked against the caps and the remaining bytes before `resize`, so a corrupt
    // length cannot force a huge allocation.
    if (failed() || length > max_length || length > Remaining()) {
        archive.failed = true;
        return false;
    }
    text.resize(length);
    return ReadBytes(text.data(), length);
}

// The checksum covers only the payload and is appended as 8 raw bytes; the returned vector is the
// caller's buffer, grown by 8 bytes.
std::vector<u8> Seal(std::vector<u8>&& payload) {
    const u64 checksum = XXH3_64bits(payload.data(), payload.size());
    const std::size_t size = payload.size();
    payload.resize(size + sizeof(checksum));
    std::memcpy(payload.data() + size, &checksum, sizeof(checksum));
    return std::move(payload);
}

// A record is rejected when it is shorter than the 8-byte checksum or when the checksum does not
// match, and it is left unchanged in both cases. On success it is shortened to the bare payload.
bool Unseal(std::vector<u8>& record) {
    if (record.size() < sizeof(u64)) {
        return false;
    }
    const std::size_t size = record.size() - sizeof(u64);
    u64 stored;
    std::memcpy(&stored, record.data() + size, sizeof(stored));
    if (XXH3_64bits(record.data(), size) != stored) {
        return false;
    }
    record.resize(size);
    return true;
}

} // namespace Serialization
