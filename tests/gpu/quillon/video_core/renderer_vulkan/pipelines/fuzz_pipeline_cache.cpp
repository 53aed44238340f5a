// libFuzzer target: the pipeline cache's readers of what lies on disk or comes in a shader
// recipe. The first byte picks the reader: a shader meta record, a pipeline key record (each
// sealed, as stored, or its bare payload, so that mutations reach past the checksum; the version
// words are put in front when the second byte says so), or a recipe's zip archive with every
// entry extracted. Whatever the bytes, a reader returns a value or refuses; it never reads
// outside its input or stops the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_serialization.h"
#include "video_core/renderer_vulkan/vk_zip_archive.h"

namespace {

/// The record's payload: unsealed when its checksum holds, else the bytes as they are; with
/// `versions`, the format words the reader expects are put in front.
Serialization::Archive Payload(const u8* data, std::size_t size, bool versions,
                               std::initializer_list<u32> words) {
    std::vector<u8> bytes(data, data + size);
    if (!Serialization::Unseal(bytes)) {
        bytes.assign(data, data + size);
    }
    if (versions) {
        std::vector<u8> front(words.size() * 4);
        std::memcpy(front.data(), words.begin(), front.size());
        bytes.insert(bytes.begin(), front.begin(), front.end());
    }
    // An exact-size copy, so that any read past the end is caught.
    bytes.shrink_to_fit();
    return Serialization::Archive{std::move(bytes)};
}

void ShaderMeta(const u8* data, std::size_t size, bool versions, bool walker) {
    Serialization::Archive archive =
        Payload(data, size, versions,
                {Serialization::ShaderMetaVersion(), Serialization::ShaderBinaryVersion()});
    Shader::Info info{Shader::HwStage{}, Shader::SwStage{}, 0, std::span<const u32>{}, 0};
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    Shader::StageSpecialization specialization;
    u64 index = 0;
    std::optional<std::vector<Shader::Info::ReplaySharp>> replay;
    Vulkan::LoadShaderMeta(archive, info, fetch, specialization, index, &replay, walker);
}

void PipelineKey(const u8* data, std::size_t size, bool versions) {
    Serialization::Archive archive =
        Payload(data, size, versions, {Serialization::PipelineKeyVersion()});
    Serialization::Reader reader{archive};
    if (reader.Read<u32>() != Serialization::PipelineKeyVersion()) {
        return;
    }
    Vulkan::PipelineKeyRecord record;
    if (Vulkan::ReadPipelineKeyRecord(archive, record) && record.kind == 0) {
        (void)Vulkan::ValidateGraphicsKey(record.graphics_key);
    }
}

void Zip(const u8* data, std::size_t size) {
    auto archive = Vulkan::ZipArchive::Open(std::vector<u8>(data, data + size));
    if (!archive) {
        return;
    }
    for (std::size_t i = 0; i < archive->NumEntries() && i < 64; ++i) {
        const auto bytes = archive->Extract(i, 1u << 20);
        if (bytes && Vulkan::LooksLikeSpirv(
                         {reinterpret_cast<const u32*>(bytes->data()), bytes->size() / 4})) {
            continue;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const u8 pick = data[0];
    const bool versions = (pick & 0x10) != 0;
    switch (pick & 3) {
    case 0:
        ShaderMeta(data + 1, size - 1, versions, (pick & 0x20) != 0);
        break;
    case 1:
        PipelineKey(data + 1, size - 1, versions);
        break;
    default:
        Zip(data + 1, size - 1);
        break;
    }
    return 0;
}
