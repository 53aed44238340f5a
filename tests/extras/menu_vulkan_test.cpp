// The menu on lavapipe: DDS images made by ImageMagick (BC1/BC3, DX10 headers, claimed and
// present levels, cut files, absurd sizes) loaded into textures, and the renderer's per-frame
// buffers and texture removal following the GPU's ticks.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <imgui.h>
#include <unistd.h>
#include <zlib.h>

#include "extras/vt_extras.h"
#include "extras/vt_imgui_compat.h"
#include "extras/vt_toasts.h"
#include "extras/vtport_overlay.h"
#include "extras/vtport_overlay_state.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/vk_test_common.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace fs = std::filesystem;

namespace {

using VtOverlay::Backdrop;
using VtOverlay::DdsLayout;

// One temporary folder per process is created on the first call; the static local makes it once.
// The pid in its name keeps parallel runs apart, and TearDownTestSuite removes it.
fs::path Dir() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("kv8_menu_dds_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// The whole file is read as bytes. A file that cannot be opened gives an empty vector, because the
// stream's buffer reports end of file at once.
std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), {}};
}

// The file is created or overwritten with exactly the given bytes.
void WriteFile(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream out{path, std::ios::binary};
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

/// A DDS file by ImageMagick: a gradient of the size, compression and extra mip levels given.
fs::path MakeDds(const std::string& name, const std::string& size, const char* compression,
                 int mipmaps) {
    // This runs ImageMagick's convert on a gradient; dxt5 also turns alpha on, and stderr is
    // discarded. A non-zero exit fails the test, but the path is still returned, so the later
    // loads then report a missing file.
    const fs::path path = Dir() / name;
    const std::string command = "convert -size " + size + " gradient:orange-navy" +
                                (std::strcmp(compression, "dxt5") == 0 ? " -alpha on" : "") +
                                " -define dds:compression=" + compression +
                                " -define dds:mipmaps=" + std::to_string(mipmaps) +
                                " DDS:" + path.string() + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
}

// The value is stored in host byte order at the given offset. The tests use DDS header offsets 12
// (height), 16 (width) and 28 (mip count).
void PutU32(std::vector<u8>& bytes, std::size_t at, u32 value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

/// The same file with a DX10 extended header (20 bytes after the first 128).
std::vector<u8> WithDx10(std::vector<u8> bytes) {
    // The FourCC at offset 84 becomes DX10, and 20 zero bytes go in right after the 128-byte
    // header, so all level data moves 20 bytes later.
    std::memcpy(bytes.data() + 84, "DX10", 4);
    bytes.insert(bytes.begin() + 128, 20, u8{0});
    return bytes;
}

// The loader's stdout is captured and returned, so tests can check its messages exactly.
std::string Load(const std::string& path, const char* code, vk::Format format, u32 block,
                 Backdrop& out) {
    testing::internal::CaptureStdout();
    VtOverlay::LoadDdsImage(VkTest::SharedInstance(), path, code, format, block, out);
    return testing::internal::GetCapturedStdout();
}

// All tests in the suite share one scheduler and one Init/Shutdown of the menu.
class MenuGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The HD set's game-font texture in a user folder, as Init looks for it.
        const fs::path hd = Dir() / "user" / "textures" / "hd";
        fs::create_directories(hd);
        const fs::path font = MakeDds("font.dds", "2048x256", "dxt5", 0);
        fs::rename(font, hd / "66e0518b135d5ea9_2048x256_hd4x.dds");
        ::setenv("VT_GPU_USER_DIR", (Dir() / "user").c_str(), 1);
        scheduler = new Vulkan::Scheduler{VkTest::SharedInstance()};
        testing::internal::CaptureStdout();
        // Init is given the scheduler, so Shutdown must run before the scheduler is deleted in
        // TearDownTestSuite.
        VtOverlay::Init(VkTest::SharedInstance(), vk::Format::eR8G8B8A8Unorm, 3, *scheduler);
        const std::string out = testing::internal::GetCapturedStdout();
        ::unsetenv("VT_GPU_USER_DIR");
        // The ASSERT stops set-up if the ready line is missing; the backdrop line must also name
        // the renamed font file.
        ASSERT_NE(out.find("Overlay: menu ready (Insert or L3+R3)"), std::string::npos) << out;
        EXPECT_NE(out.find("Overlay: menu backdrop 2048x256 from " +
                           (hd / "66e0518b135d5ea9_2048x256_hd4x.dds").string()),
                  std::string::npos)
            << out;
        EXPECT_TRUE(VtOverlay::HasGameFont());
    }
    static void TearDownTestSuite() {
        VtOverlay::Shutdown();
        delete scheduler;
        fs::remove_all(Dir());
    }
    static Vulkan::Scheduler* scheduler;
};
Vulkan::Scheduler* MenuGpu::scheduler = nullptr;

TEST_F(MenuGpu, ImageMagickFilesLoadWithAllTheirLevels) {
    Backdrop image;
    // Eight extra levels give widths 256, 128, 64, 32, 16, 8, 4, 2, 1 and heights 128 down to 1,
    // then 1 again: nine levels.
    const fs::path dxt1 = MakeDds("dxt1.dds", "256x128", "dxt1", 8); // 9 levels: 256x128 .. 1x1
    std::string out = Load(dxt1, "DXT1", vk::Format::eBc1RgbUnormBlock, 8, image);
    EXPECT_NE(image.texture, nullptr) << out;
    EXPECT_EQ(image.width, 256u);
    EXPECT_EQ(image.height, 128u);
    EXPECT_EQ(image.levels, 9u);
    EXPECT_NE(out.find("Overlay: menu backdrop 256x128 from " + dxt1.string()), std::string::npos)
        << out;

    // A 64x64 image with 6 extra levels gives 64, 32, 16, 8, 4, 2, 1: seven levels.
    const fs::path dxt5 = MakeDds("dxt5.dds", "64x64", "dxt5", 6);
    out = Load(dxt5, "DXT5", vk::Format::eBc3UnormBlock, 16, image);
    EXPECT_NE(image.texture, nullptr) << out;
    EXPECT_EQ(image.levels, 7u);

    // The wrong code is refused with the path and the expected code.
    out = Load(dxt5, "DXT1", vk::Format::eBc1RgbUnormBlock, 8, image);
    EXPECT_EQ(image.texture, nullptr);
    EXPECT_EQ(out, "Overlay: no image (" + dxt5.string() + " missing or not DXT1)\n");
    out = Load(Dir() / "missing.dds", "DXT1", vk::Format::eBc1RgbUnormBlock, 8, image);
    EXPECT_EQ(out,
              "Overlay: no image (" + (Dir() / "missing.dds").string() + " missing or not DXT1)\n");

    // A DX10 header is accepted for either image without looking at its format.
    const fs::path dx10 = Dir() / "dx10.dds";
    WriteFile(dx10, WithDx10(ReadFile(dxt5)));
    // The DX10 copy is loaded as DXT1 but with BC3 format and 16-byte blocks. It still yields
    // seven levels, so the loader finds the data after the 20 extra bytes.
    out = Load(dx10, "DXT1", vk::Format::eBc3UnormBlock, 16, image);
    EXPECT_NE(image.texture, nullptr) << out;
    EXPECT_EQ(image.levels, 7u);
}

TEST_F(MenuGpu, ClaimedLevelsCutFilesAndAbsurdSizes) {
    Backdrop image;
    // 12 levels claimed, 8 present (64x64 with 7 more would be the full chain: cut after 8).
    const fs::path source = MakeDds("claim.dds", "512x512", "dxt1", 7);
    std::vector<u8> bytes = ReadFile(source);
    PutU32(bytes, 28, 12);
    const fs::path claim = Dir() / "claim12.dds";
    WriteFile(claim, bytes);
    std::string out = Load(claim, "DXT1", vk::Format::eBc1RgbUnormBlock, 8, image);
    EXPECT_NE(image.texture, nullptr) << out;
    EXPECT_EQ(image.levels, 8u);

    // Cut files (as `head -c` would leave them): the whole levels before the cut are kept.
    const std::vector<u8> full = ReadFile(MakeDds("cut.dds", "64x64", "dxt1", 6));
    struct Cut {
        std::size_t length;
        u32 levels; // 0: truncated
    };
    // 127 bytes is short of the header. 128 + 2047 cuts level 0. 128 + 2048 + 512 + 100 keeps
    // levels 0 and 1 but cuts level 2's 128 bytes. One byte short of the end loses only the last
    // 1x1 level.
    const Cut cuts[] = {{127, 0},
                        {128, 0},
                        {128 + 2047, 0},
                        {128 + 2048, 1},
                        {128 + 2048 + 512 + 100, 2},
                        {full.size() - 1, 6},
                        {full.size(), 7}};
    for (const Cut& c : cuts) {
        const fs::path cut = Dir() / ("cut_" + std::to_string(c.length) + ".dds");
        WriteFile(cut, std::vector<u8>(full.begin(), full.begin() + c.length));
        out = Load(cut, "DXT1", vk::Format::eBc1RgbUnormBlock, 8, image);
        EXPECT_EQ(image.levels, c.levels) << c.length << ": " << out;
        // Files shorter than the 128-byte header are reported as not accepted. Longer files with
        // no whole level are reported as truncated, with the path.
        if (c.length < 128) {
            EXPECT_NE(out.find("missing or not DXT1"), std::string::npos) << out;
        } else if (c.levels == 0) {
            EXPECT_EQ(out, "Overlay: menu backdrop " + cut.string() + " is truncated\n");
        }
    }

    // Absurd sizes: never given to Vulkan, never an overflow.
    struct Absurd {
        u32 width, height, mips;
        const char* code;
        u32 block;
        const char* message;
    };
    // Data is padded to 128 + 65536 bytes. 0xFFFFFFFF sides, or a zero width, cannot fit, so the
    // file is reported truncated. For 32768x4, level 0 is 8192 x 1 blocks x 8 = 65536 bytes,
    // exactly the data present, so only image creation fails.
    const Absurd absurd[] = {
        {0xFFFFFFFF, 0xFFFFFFFF, 40, "DXT1", 8, "is truncated"},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, "DXT5", 16, "is truncated"},
        {0, 64, 1, "DXT1", 8, "is truncated"},
        {32768, 4, 1, "DXT1", 8, "Vulkan allocation failed"}, // data present, past the limit
    };
    for (const Absurd& a : absurd) {
        std::vector<u8> file = full;
        // The code written at 84 also picks the format and block size passed to Load below.
        std::memcpy(file.data() + 84, a.code, 4);
        PutU32(file, 12, a.height);
        PutU32(file, 16, a.width);
        PutU32(file, 28, a.mips);
        file.resize(128 + 8192 * 8);
        const fs::path path = Dir() / "absurd.dds";
        WriteFile(path, file);
        out = Load(path, a.code,
                   a.block == 8 ? vk::Format::eBc1RgbUnormBlock : vk::Format::eBc3UnormBlock,
                   a.block, image);
        EXPECT_EQ(image.texture, nullptr) << out;
        EXPECT_NE(out.find(a.message), std::string::npos) << a.width << ": " << out;
    }
}

TEST_F(MenuGpu, GameTextAdvancesAndDrawsPrintableCharacters) {
    // The tab and the byte 0x80 each advance 9 units, the same as a space, but do not draw.
    EXPECT_FLOAT_EQ(VtOverlay::GameTextWidth("A B"), 22.0f + 9.0f + 19.0f);
    EXPECT_FLOAT_EQ(VtOverlay::GameTextWidth("\t"), 9.0f); // a tab advances, draws nothing
    EXPECT_FLOAT_EQ(VtOverlay::GameTextWidth("\x80"), 9.0f);
    ImDrawList list(ImGui::GetDrawListSharedData());
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    // "A\tB" gives two quads, 8 vertices, because the tab draws nothing. Vertex 4 is the first of
    // B's quad, so its x is the pen after A and the tab, 31 units at scale 0.7 = 21.7.
    VtOverlay::GameText(&list, ImVec2(0, 0), 0.7f, 0.92f, IM_COL32_WHITE, "A\tB");
    EXPECT_EQ(list.VtxBuffer.Size, 8);                                      // two quads
    EXPECT_FLOAT_EQ(list.VtxBuffer[4].pos.x, (20.0f + 2.0f + 9.0f) * 0.7f); // B's pen
}

TEST(MenuDds, LayoutTable) {
    // A hand-made 1x1 DXT1 header with room for exactly one 8-byte block at offset 128.
    std::vector<u8> header(128 + 8, 0);
    std::memcpy(header.data(), "DDS ", 4);
    std::memcpy(header.data() + 84, "DXT1", 4);
    PutU32(header, 12, 1);
    PutU32(header, 16, 1);
    PutU32(header, 28, 40); // claimed 40 levels of a 1x1 image: one level, no shift by 40
    DdsLayout l = VtOverlay::ParseDds(header.data(), header.size(), "DXT1", 8);
    ASSERT_EQ(l.outcome, DdsLayout::Outcome::Ok);
    ASSERT_EQ(l.levels.size(), 1u);
    EXPECT_EQ(l.levels[0].size, 8u); // a 1x1 level takes one full block
    EXPECT_EQ(l.levels[0].offset, 128u);
    PutU32(header, 28, 0); // 0 counts as 1
    l = VtOverlay::ParseDds(header.data(), header.size(), "DXT1", 8);
    EXPECT_EQ(l.levels.size(), 1u);
    // At 135 bytes the single block is one byte short, so the outcome is Truncated. With only 4
    // bytes there is no header at all, so the outcome is NotAccepted.
    header.resize(128 + 7);
    l = VtOverlay::ParseDds(header.data(), header.size(), "DXT1", 8);
    EXPECT_EQ(l.outcome, DdsLayout::Outcome::Truncated);
    l = VtOverlay::ParseDds(header.data(), 4, "DXT1", 8);
    EXPECT_EQ(l.outcome, DdsLayout::Outcome::NotAccepted);
}

// ---- Renderer bookkeeping ----

/// Ticks driven by the test (test set-up only): nothing is done until the test says so.
struct FakeTicks final : VtImGui::Ticks {
    u64 current = 10;
    u64 done = 0;
    std::vector<u64> waits;
    u64 Current() override {
        return current;
    }
    bool Done(u64 tick) override {
        return tick <= done;
    }
    void Wait(u64 tick) override {
        waits.push_back(tick);
        done = std::max(done, tick);
    }
};

TEST_F(MenuGpu, BuffersAndRemovedTexturesWaitForTheirFrames) {
    Vulkan::Instance& instance = VkTest::SharedInstance();
    FakeTicks ticks;
    // A 4x4 white RGBA texture is drawn under a red rectangle spanning 4..60 of a 64x64 target.
    // The draw data is assembled by hand instead of by ImGui::Render.
    auto renderer = std::make_unique<VtImGui::Renderer>(instance, ticks);
    const std::vector<u8> white(4 * 4 * 4, 255);
    const ImTextureID texture = renderer->CreateTextureRgba(white.data(), 4, 4);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(renderer->LiveTextures(), 1u);

    ImDrawList list(ImGui::GetDrawListSharedData());
    list._ResetForNewFrame();
    list.PushClipRect(ImVec2(0, 0), ImVec2(64, 64));
    list.PushTextureID(texture);
    list.AddRectFilled(ImVec2(4, 4), ImVec2(60, 60), IM_COL32(200, 40, 40, 255));
    ImDrawList* lists[] = {&list};
    ImDrawData data;
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    data.TotalVtxCount = list.VtxBuffer.Size;
    data.TotalIdxCount = list.IdxBuffer.Size;
    data.DisplayPos = ImVec2(0, 0);
    data.DisplaySize = ImVec2(64, 64);
    data.FramebufferScale = ImVec2(1, 1);

    VkTest::HostBuffer readback{instance, 64 * 64 * 4};
    vk::Image image{};
    Vulkan::Allocation* allocation = nullptr;
    Vulkan::Check(instance.GetAllocator().CreateImage(
        vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                            .format = vk::Format::eR8G8B8A8Unorm,
                            .extent = {64, 64, 1},
                            .mipLevels = 1,
                            .arrayLayers = 1,
                            .samples = vk::SampleCountFlagBits::e1,
                            .tiling = vk::ImageTiling::eOptimal,
                            .usage = vk::ImageUsageFlagBits::eColorAttachment |
                                     vk::ImageUsageFlagBits::eTransferSrc |
                                     vk::ImageUsageFlagBits::eTransferDst},
        Vulkan::AllocationCreateInfo{}, image, allocation));
    auto [r, view] = instance.GetDevice().createImageView(
        vk::ImageViewCreateInfo{.image = image,
                                .viewType = vk::ImageViewType::e2D,
                                .format = vk::Format::eR8G8B8A8Unorm,
                                .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    Vulkan::Check(r);

    // Every slot is used once without waiting, the next frame waits for the first slot's tick.
    for (u32 i = 0; i <= VtImGui::Renderer::kFrameSlots; ++i) {
        ticks.current = 10 + i;
        // Each frame moves the image from undefined to transfer-destination and clears it to zero,
        // renders into it as a colour attachment, then copies it to the readback buffer.
        VkTest::RunOnce(instance, [&](vk::CommandBuffer cmd) {
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            const vk::ImageMemoryBarrier2 to_dst{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .srcAccessMask = vk::AccessFlagBits2::eMemoryRead,
                .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
                .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
                .oldLayout = vk::ImageLayout::eUndefined,
                .newLayout = vk::ImageLayout::eTransferDstOptimal,
                .image = image,
                .subresourceRange = range};
            cmd.pipelineBarrier2(
                vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_dst});
            cmd.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, vk::ClearColorValue{},
                                range);
            const vk::ImageMemoryBarrier2 to_color{
                .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
                .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite |
                                 vk::AccessFlagBits2::eColorAttachmentRead,
                .oldLayout = vk::ImageLayout::eTransferDstOptimal,
                .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .image = image,
                .subresourceRange = range};
            cmd.pipelineBarrier2(vk::DependencyInfo{.imageMemoryBarrierCount = 1,
                                                    .pImageMemoryBarriers = &to_color});
            renderer->Record(cmd, view, vk::Format::eR8G8B8A8Unorm, {64, 64}, &data);
            const vk::ImageMemoryBarrier2 to_src{
                .srcStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                .srcAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
                .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
                .oldLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .newLayout = vk::ImageLayout::eTransferSrcOptimal,
                .image = image,
                .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
            cmd.pipelineBarrier2(
                vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_src});
            cmd.copyImageToBuffer(
                image, vk::ImageLayout::eTransferSrcOptimal, readback.buffer,
                vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                    .imageExtent = {64, 64, 1}});
        });
        if (i < VtImGui::Renderer::kFrameSlots) {
            EXPECT_TRUE(ticks.waits.empty()) << i;
        }
    }
    EXPECT_EQ(ticks.waits, (std::vector<u64>{10}));
    readback.Invalidate();
    // Pixel (32, 32) sits inside the rectangle, so it reads the rectangle's colour over white:
    // 200, 40. Pixel (0, 0) lies outside and keeps the cleared 0.
    const u8* centre = readback.Data() + (32 * 64 + 32) * 4;
    EXPECT_EQ(centre[0], 200);
    EXPECT_EQ(centre[1], 40);
    const u8* corner = readback.Data();
    EXPECT_EQ(corner[0], 0);

    // Removal waits for the last frame that drew the texture (tick 14).
    renderer->RemoveTexture(texture);
    EXPECT_EQ(renderer->PendingRemovals(), 1u);
    EXPECT_EQ(renderer->LiveTextures(), 1u);
    ticks.done = 13;
    renderer->RemoveTexture(texture); // twice: still once
    EXPECT_EQ(renderer->PendingRemovals(), 1u);
    ticks.done = 14;
    // A Record with no draw data and a zero extent still processes removals whose tick is now
    // done, and frees the texture.
    renderer->Record(vk::CommandBuffer{}, view, vk::Format::eR8G8B8A8Unorm, {0, 0}, nullptr);
    EXPECT_EQ(renderer->PendingRemovals(), 0u);
    EXPECT_EQ(renderer->LiveTextures(), 0u);

    // The renderer is destroyed before the view and image it drew into.
    renderer.reset();
    instance.GetDevice().destroyImageView(view);
    instance.GetAllocator().DestroyImage(image, allocation);
}

// ---- Achievement toasts ----

s64 g_toast_now = 0;
s64 ToastNow() {
    return g_toast_now;
}

// A 1 x 1 grey PNG.
std::vector<u8> DotPng() {
    const u8 raw[2] = {0, 90};
    uLongf size = 64;
    u8 packed[64];
    compress(packed, &size, raw, 2);
    std::vector<u8> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto chunk = [&](const char* type, const u8* data, u32 length) {
        const u8 be[4] = {u8(length >> 24), u8(length >> 16), u8(length >> 8), u8(length)};
        png.insert(png.end(), be, be + 4);
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data, data + length);
        png.insert(png.end(), 4, u8{0});
    };
    const u8 header[13] = {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0};
    chunk("IHDR", header, 13);
    chunk("IDAT", packed, static_cast<u32>(size));
    chunk("IEND", nullptr, 0);
    return png;
}

TEST_F(MenuGpu, FortyIconToastsInARowAllShowAndFreeTheirTextures) {
    // The toast clock is the test's g_toast_now, and toasts are switched on and hooked into the
    // menu's render.
    VtOverlay::GetServices().steady_ns = &ToastNow; // fake clock (test only)
    VtExtras::SetSetting("achievement_toasts", "1");
    VtOverlay::GetHooks().toast_showing = &VtExtras::ToastVisible;
    VtOverlay::GetHooks().draw_toasts = &VtExtras::DrawToasts;
    const std::vector<u8> png = DotPng();
    g_toast_now = 1'000'000'000;
    int shown = 0;
    // The baseline already counts textures made at Init, such as the font backdrop, so the final
    // check only tests that the toasts' own textures were freed.
    const std::size_t live = VtOverlay::Detail::S().renderer->LiveTextures();
    // Five batches of eight icon notices make 40 toasts. Between draws the clock moves 6 s, and
    // the test expects each draw to bring a new toast to the front with its icon.
    for (int batch = 0; batch < 5; ++batch) {
        // The last notice of the batch before leaves the queue at this draw.
        VtOverlay::Render(vk::CommandBuffer{}, vk::ImageView{}, vk::Extent2D{1280, 720});
        for (int i = 0; i < 8; ++i) {
            vtgpu_achievement_notice("Unlocked", "An icon", 'G', png.data(), png.size());
        }
        for (int i = 0; i < 8; ++i) {
            VtOverlay::Render(vk::CommandBuffer{}, vk::ImageView{}, vk::Extent2D{1280, 720});
            ASSERT_TRUE(VtExtras::Testing::FrontToastHasIcon())
                << VtExtras::Testing::QueuedToasts() << " " << batch << " " << i;
            shown += VtExtras::Testing::FrontToastHasTexture();
            g_toast_now += 6'000'000'000;
        }
    }
    // One more draw lets the last toast leave the queue and its texture go to deferred removal.
    // Then the hooks and services are cleared for later tests.
    VtOverlay::Render(vk::CommandBuffer{}, vk::ImageView{}, vk::Extent2D{1280, 720});
    EXPECT_EQ(shown, 40);
    // Every toast's texture went back through the renderer's deferred removal.
    EXPECT_EQ(VtOverlay::Detail::S().renderer->LiveTextures(), live);
    EXPECT_EQ(VtExtras::Testing::QueuedToasts(), 0u);
    EXPECT_FALSE(VtExtras::ToastVisible());
    VtOverlay::GetHooks().toast_showing = nullptr;
    VtOverlay::GetHooks().draw_toasts = nullptr;
    VtOverlay::ResetServices();
    VtExtras::Testing::Reset();
}

} // namespace
