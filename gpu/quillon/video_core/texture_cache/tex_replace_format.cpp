/*
 * Holds the fixed table of formats that replacement and dumps handle, and looks rows up by Vulkan
 * format or by DXGI number. It also parses DDS headers and turns one DDS file into a Replacement
 * for one surface. Load reads the whole file and hands it to ParseDdsHeader. It then decides
 * whether the file fits the surface at the same size or as an integer-scaled HD image, and walks
 * the file's levels with LevelBytes to build one copy region per level. DumpHeader writes the
 * 148-byte DX10 header that dump files begin with. The VT_HD_MIPS switch is read once and cached
 * in hd_mips until the test reset clears it.
 */
#include "video_core/texture_cache/tex_replace_format.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore::TexReplace {

namespace {

using F = vk::Format;

// Each row holds the Vulkan format, its name, its DXGI number, its family and its bytes per block
// or texel. sRGB rows and the BC1 RGB rows point at the family of the linear RGBA row, so they
// match it during loading. FormatOf returns rows by position, so a reordered table needs the same
// change in FormatOf's switch.
constexpr std::array<Format, 19> formats{{
    {F::eBc1RgbaUnormBlock, "Bc1RgbaUnormBlock", 71, 71, 8, true},
    {F::eBc1RgbaSrgbBlock, "Bc1RgbaSrgbBlock", 72, 71, 8, true},
    {F::eBc1RgbUnormBlock, "Bc1RgbUnormBlock", 71, 71, 8, true},
    {F::eBc1RgbSrgbBlock, "Bc1RgbSrgbBlock", 72, 71, 8, true},
    {F::eBc2UnormBlock, "Bc2UnormBlock", 74, 74, 16, true},
    {F::eBc2SrgbBlock, "Bc2SrgbBlock", 75, 74, 16, true},
    {F::eBc3UnormBlock, "Bc3UnormBlock", 77, 77, 16, true},
    {F::eBc3SrgbBlock, "Bc3SrgbBlock", 78, 77, 16, true},
    {F::eBc4UnormBlock, "Bc4UnormBlock", 80, 80, 8, true},
    {F::eBc5UnormBlock, "Bc5UnormBlock", 83, 83, 16, true},
    {F::eBc7UnormBlock, "Bc7UnormBlock", 98, 98, 16, true},
    {F::eBc7SrgbBlock, "Bc7SrgbBlock", 99, 98, 16, true},
    {F::eR8G8B8A8Unorm, "R8G8B8A8Unorm", 28, 28, 4, false},
    {F::eR8G8B8A8Srgb, "R8G8B8A8Srgb", 29, 28, 4, false},
    {F::eB8G8R8A8Unorm, "B8G8R8A8Unorm", 87, 87, 4, false},
    {F::eB8G8R8A8Srgb, "B8G8R8A8Srgb", 91, 87, 4, false},
    {F::eR8Unorm, "R8Unorm", 61, 61, 1, false},
    {F::eR8G8Unorm, "R8G8Unorm", 49, 49, 2, false},
    {F::eR16G16B16A16Sfloat, "R16G16B16A16Sfloat", 10, 10, 8, false},
}};

// Row index by DXGI number minus 10, -1 when none; the first row of a number wins.
constexpr std::array<s8, 90> BuildDxgiIndex() {
    std::array<s8, 90> index{};
    // -1 marks a DXGI number with no row. Zero-filling alone would point every number at row 0.
    index.fill(-1);
    for (size_t i = 0; i < formats.size(); ++i) {
        // Every DXGI number in the table lies in 10..99, so the slot lies in 0..89 and fits the 90
        // entries.
        const u32 slot = formats[i].dxgi - 10;
        // DXGI 71 appears in rows 0 and 2. Row 0 (Bc1RgbaUnormBlock) is kept, so a DXT1 or DXGI 71
        // file always parses as that row.
        if (index[slot] < 0) {
            index[slot] = static_cast<s8>(i);
        }
    }
    return index;
}
// Built at compile time, so FormatOfDxgi needs no run-time setup.
constexpr std::array<s8, 90> dxgi_index = BuildDxgiIndex();

// memcpy avoids unaligned loads and reads in host byte order. Callers check the span's length
// before each offset they read.
u32 ReadU32(std::span<const u8> bytes, size_t offset) {
    u32 v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

bool FourCc(std::span<const u8> bytes, size_t offset, const char (&code)[5]) {
    return std::memcmp(bytes.data() + offset, code, 4) == 0;
}

// VT_HD_MIPS, read once: -1 unread, 0 off, 1 on.
std::atomic<int> hd_mips{-1};

// The first call reads the environment; later calls use the cached value. Only a value starting
// with '1' turns the switch on. Two threads racing on the first call both read the same variable
// and store the same result.
bool HdMips() {
    int v = hd_mips.load(std::memory_order_relaxed);
    if (v < 0) {
        const char* env = std::getenv("VT_HD_MIPS");
        v = env && env[0] == '1' ? 1 : 0;
        hd_mips.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

void PutU32(std::array<u8, 148>& header, size_t offset, u32 value) {
    std::memcpy(header.data() + offset, &value, 4);
}

} // namespace

namespace Detail {
// Brings back the unread state, so that the next HdMips call reads VT_HD_MIPS again.
void ResetHdMipsForTesting() {
    hd_mips.store(-1);
}
} // namespace Detail

// Any Vulkan format outside the table gives nullptr. Callers use that to skip surfaces that
// replacement cannot handle.
const Format* FormatOf(vk::Format format) {
    switch (format) {
    case F::eBc1RgbaUnormBlock:
        return &formats[0];
    case F::eBc1RgbaSrgbBlock:
        return &formats[1];
    case F::eBc1RgbUnormBlock:
        return &formats[2];
    case F::eBc1RgbSrgbBlock:
        return &formats[3];
    case F::eBc2UnormBlock:
        return &formats[4];
    case F::eBc2SrgbBlock:
        return &formats[5];
    case F::eBc3UnormBlock:
        return &formats[6];
    case F::eBc3SrgbBlock:
        return &formats[7];
    case F::eBc4UnormBlock:
        return &formats[8];
    case F::eBc5UnormBlock:
        return &formats[9];
    case F::eBc7UnormBlock:
        return &formats[10];
    case F::eBc7SrgbBlock:
        return &formats[11];
    case F::eR8G8B8A8Unorm:
        return &formats[12];
    case F::eR8G8B8A8Srgb:
        return &formats[13];
    case F::eB8G8R8A8Unorm:
        return &formats[14];
    case F::eB8G8R8A8Srgb:
        return &formats[15];
    case F::eR8Unorm:
        return &formats[16];
    case F::eR8G8Unorm:
        return &formats[17];
    case F::eR16G16B16A16Sfloat:
        return &formats[18];
    default:
        return nullptr;
    }
}

const Format* FormatOfDxgi(u32 dxgi) {
    // The range check keeps dxgi - 10 inside the 90-entry index.
    if (dxgi < 10 || dxgi > 99) {
        return nullptr;
    }
    const s8 i = dxgi_index[dxgi - 10];
    return i < 0 ? nullptr : &formats[static_cast<size_t>(i)];
}

// By the table, these families are R8G8B8A8 (28), B8G8R8A8 (87), BC1 (71), BC2 (74), BC3 (77) and
// BC7 (98). BC4, BC5, R8, R8G8 and R16G16B16A16 surfaces therefore never take an HD replacement.
bool IsColorFamily(u32 family) {
    switch (family) {
    case 28:
    case 87:
    case 71:
    case 74:
    case 77:
    case 98:
        return true;
    default:
        return false;
    }
}

// Also lists eA8B8G8R8SrgbPack32, which has no table row. Load calls this on the surface's own
// format to choose between the sRGB and UNORM forms of BC7.
bool IsSrgbFormat(vk::Format format) {
    switch (format) {
    case F::eR8G8B8A8Srgb:
    case F::eB8G8R8A8Srgb:
    case F::eA8B8G8R8SrgbPack32:
    case F::eBc1RgbSrgbBlock:
    case F::eBc1RgbaSrgbBlock:
    case F::eBc2SrgbBlock:
    case F::eBc3SrgbBlock:
    case F::eBc7SrgbBlock:
        return true;
    default:
        return false;
    }
}

std::optional<DdsHeader> ParseDdsHeader(std::span<const u8> bytes) {
    // A file needs the 128-byte classic header, the four magic bytes and a header size of 124.
    // Anything else is refused before any field is read.
    if (bytes.size() < 128 || !FourCc(bytes, 0, "DDS ") || ReadU32(bytes, 4) != 124) {
        return std::nullopt;
    }
    DdsHeader header{};
    header.height = ReadU32(bytes, 12);
    header.width = ReadU32(bytes, 16);
    // The count at offset 28 is used only when bit 0x20000 of the flags at offset 8 is set. A
    // stored count of 0 is raised to 1.
    header.mips = (ReadU32(bytes, 8) & 0x20000) ? std::max(ReadU32(bytes, 28), 1u) : 1u;
    const u32 pf_flags = ReadU32(bytes, 80);
    // A four-character code is present. "DX10" adds a 20-byte extension that carries the DXGI
    // number, so level 0 then starts at 148.
    if (pf_flags & 0x4) {
        if (FourCc(bytes, 84, "DX10")) {
            if (bytes.size() < 148) {
                return std::nullopt;
            }
            header.dxgi = ReadU32(bytes, 128);
            header.data_offset = 148;
        } else {
            header.data_offset = 128;
            if (FourCc(bytes, 84, "DXT1")) {
                header.dxgi = 71;
            } else if (FourCc(bytes, 84, "DXT3")) {
                header.dxgi = 74;
            } else if (FourCc(bytes, 84, "DXT5")) {
                header.dxgi = 77;
            } else if (FourCc(bytes, 84, "ATI2") || FourCc(bytes, 84, "BC5U")) {
                header.dxgi = 83;
            } else {
                return std::nullopt;
            }
        }
    } else if ((pf_flags & 0x40) && ReadU32(bytes, 88) == 32) {
        // A 32-bit layout whose value at offset 92 is 0xFF maps to row 28 (R8G8B8A8). Any other
        // value maps to 87 (B8G8R8A8).
        header.dxgi = ReadU32(bytes, 92) == 0xFF ? 28 : 87;
        header.data_offset = 128;
    } else {
        return std::nullopt;
    }
    // A DX10 file whose DXGI number has no row is refused here, even though its header parsed.
    header.format = FormatOfDxgi(header.dxgi);
    if (!header.format) {
        return std::nullopt;
    }
    return header;
}

// Compressed sizes round up to whole 4x4 blocks. BC1 at 5x3 is 2x1 blocks of 8 bytes, so 16 bytes;
// R8G8B8A8 at 5x3 is 5*3*4 = 60 bytes.
u64 LevelBytes(const Format& format, u32 width, u32 height) {
    if (format.compressed) {
        return u64(std::max((width + 3) / 4, 1u)) * std::max((height + 3) / 4, 1u) *
               format.block_bytes;
    }
    return u64(width) * height * format.block_bytes;
}

// Gives none on a read failure, an unknown header, a size or family that does not fit, or a level
// chain too short for the surface.
std::optional<Replacement> Load(const std::filesystem::path& path, const ImageInfo& surface,
                                const Format& surface_format) {
    const std::string path_text = path.string();
    std::vector<u8> file;
    {
        std::error_code ec;
        const u64 size = std::filesystem::file_size(path, ec);
        // Empty files and files above 2 GiB are refused before any allocation.
        bool ok = !ec && size >= 1 && size <= (u64{1} << 31);
        std::FILE* f = ok ? std::fopen(path_text.c_str(), "rb") : nullptr;
        ok = ok && f != nullptr;
        if (ok) {
            file.resize(static_cast<size_t>(size));
            ok = std::fread(file.data(), 1, file.size(), f) == file.size();
        }
        // The file is closed on both the success and the failure path.
        if (f) {
            std::fclose(f);
        }
        if (!ok) {
            LOG_WARNING("Render.Vulkan", "textures: {} cannot be read", path_text);
            return std::nullopt;
        }
    }
    const auto header = ParseDdsHeader(file);
    if (!header) {
        return std::nullopt;
    }
    const u32 W = header->width, H = header->height, M = header->mips;
    const Format& D = *header->format;
    const u32 w = surface.width, h = surface.height, L = surface.levels;

    Replacement out;
    bool usable;
    // At the same size, only the family must match. An sRGB BC3 surface accepts a DXT5 file,
    // because both belong to family 77.
    if (W == w && H == h) {
        usable = D.family == surface_format.family;
    } else {
        // Example: a 256x128 surface with 3 levels and a 1024x512 file with 10 mips. Both sides
        // divide evenly, the factor is 4 on each axis, and 10 >= 3, so the file is usable as HD.
        const bool multiple = w != 0 && h != 0 && W % w == 0 && H % h == 0;
        const u32 factor = multiple ? W / w : 0;
        usable = multiple && factor >= 2 && factor <= 8 && factor == H / h && W <= 16384 &&
                 H <= 16384 && IsColorFamily(D.family) && IsColorFamily(surface_format.family) &&
                 (D.family == 98 || D.family == surface_format.family) && M >= L;
        if (usable) {
            out.hd = true;
            if (D.family == surface_format.family) {
                // A file of the surface's own family keeps the surface's exact format, sRGB or
                // not. A BC7 file for another colour family gets BC7 in the surface's sRGB form.
                out.format = surface.pixel_format;
            } else {
                out.format =
                    IsSrgbFormat(surface.pixel_format) ? F::eBc7SrgbBlock : F::eBc7UnormBlock;
            }
        }
    }
    if (!usable) {
        LOG_WARNING("Render.Vulkan",
                    "textures: {} is {}x{} DXGI {} ({} mips), unusable for the game's image {}x{} "
                    "{} ({} mips)",
                    path_text, W, H, header->dxgi, M, w, h, surface_format.name, L);
        return std::nullopt;
    }

    // Same-size loads and default HD loads take as many levels as the surface has. With VT_HD_MIPS
    // on, HD takes the full chain of the larger side: 1024 gives bit_width 11.
    u32 wanted = L;
    if (out.hd && HdMips()) {
        wanted = static_cast<u32>(std::bit_width(std::max(W, H)));
    }
    // Never more than the file declares.
    const u32 take = std::min(wanted, M);
    // Level ends in 64 bits: a header cannot make a level reach past the file.
    u64 position = header->data_offset;
    for (u32 j = 0; j < take; ++j) {
        const u32 wj = std::max(W >> j, 1u);
        const u32 hj = std::max(H >> j, 1u);
        const u64 bytes = LevelBytes(D, wj, hj);
        // A file that ends early stops the walk. The levels already complete are kept.
        if (position + bytes > file.size()) {
            break;
        }
        out.copies.push_back(vk::BufferImageCopy{
            .bufferOffset = position - header->data_offset,
            .bufferRowLength = 0,
            .bufferImageHeight = 0,
            .imageSubresource = {.aspectMask = vk::ImageAspectFlagBits::eColor,
                                 .mipLevel = j,
                                 .baseArrayLayer = 0,
                                 .layerCount = 1},
            .imageOffset = {0, 0, 0},
            .imageExtent = {wj, hj, 1},
        });
        position += bytes;
    }
    const u32 taken = static_cast<u32>(out.copies.size());
    // A same-size replacement needs at least level 0. An HD one needs every level the surface has,
    // because the backing keeps the surface's level count.
    if (taken == 0 || (out.hd && taken < L)) {
        return std::nullopt;
    }
    // data starts at level 0, so each copy's bufferOffset (taken relative to data_offset) indexes
    // straight into it.
    out.data.assign(file.begin() + header->data_offset, file.begin() + position);
    out.width = W;
    out.height = H;
    // Copies still hold every level taken. Only HD reports them through levels; same-size
    // replacements report 1.
    out.levels = out.hd ? taken : 1;
    return out;
}

// Writes a single-level header with a DX10 extension. The fields not written stay zero.
std::array<u8, 148> DumpHeader(const Format& format, u32 width, u32 height) {
    std::array<u8, 148> header{};
    std::memcpy(header.data(), "DDS ", 4);
    PutU32(header, 4, 124);
    PutU32(header, 8, format.compressed ? 0x81007 : 0x100F);
    PutU32(header, 12, height);
    PutU32(header, 16, width);
    // Compressed formats store the size of the whole level, and the others store one row. R8G8B8A8
    // at width 100 gives 400; BC1 at 8x8 gives 2*2*8 = 32.
    const u64 pitch =
        format.compressed ? LevelBytes(format, width, height) : u64(width) * format.block_bytes;
    PutU32(header, 20, static_cast<u32>(pitch));
    PutU32(header, 28, 1);
    PutU32(header, 76, 32);
    PutU32(header, 80, 0x4);
    std::memcpy(header.data() + 84, "DX10", 4);
    PutU32(header, 108, 0x1000);
    // The extension's DXGI number comes from the row, so a dump of a Bc1RgbaSrgbBlock surface
    // records 72.
    PutU32(header, 128, format.dxgi);
    PutU32(header, 132, 3);
    PutU32(header, 140, 1);
    return header;
}

} // namespace VideoCore::TexReplace
