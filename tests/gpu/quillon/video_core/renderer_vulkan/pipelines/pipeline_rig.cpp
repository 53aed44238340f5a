/*
 * Builds the fixtures the pipeline tests share. A global test environment gives the program a
 * temporary user folder, installs the fault handlers and sets the game serial before any test
 * runs. GuestSpace maps one memfd twice: once at the fixed guest base and once at a free address.
 * It routes the shader recompiler's guest reads through the second mapping, so protecting the
 * guest view does not stop them. FakeGpu marks each register write dirty, and CacheRig builds a
 * scheduler and pipeline cache over the one shared instance. Target and HostBuffer hold images and
 * mapped buffers that recorded commands fill for reading back.
 */
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/pipeline_rig.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/mman.h>
#include <unistd.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "gcn_fixture.h"
#include "runtime/fault/fault.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/shader_binary_info.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace PipelineTest {

namespace Reg = AmdGpu::Reg;

namespace {

/// A user folder of its own for the test program, and the fault handlers.
class RigEnvironment : public testing::Environment {
public:
    // When the variable is set, the folder belongs to the parent process, so owned is cleared and
    // TearDown leaves the folder in place.
    void SetUp() override {
        // A child process of a test works in its parent's folder.
        if (const char* shared = std::getenv("KV8_PIPELINE_USER_DIR")) {
            user_dir = shared;
            owned = false;
        } else {
            // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array. On
            // failure it returns null and the assertion ends SetUp.
            char pattern[] = "/tmp/kv8-pipelines-XXXXXX";
            const char* dir = mkdtemp(pattern);
            ASSERT_NE(dir, nullptr);
            user_dir = dir;
            // Death tests run this program again, and their children end without tearing down.
            setenv("KV8_PIPELINE_USER_DIR", dir, 1);
        }
        Common::FS::InitUserPaths(user_dir);
        runtime_fault_install();
        // A fixed serial keeps folder names derived from it the same on every run; the
        // real-recompiler test looks for a cache folder starting with this serial.
        Common::ElfInfo::Instance().game_serial = "KVXX00001";
        Common::ElfInfo::Instance().initialized = true;
    }
    void TearDown() override {
        // Only the process that created the folder removes it. Errors go into ec and are ignored,
        // so a failed removal does not fail the run.
        if (owned) {
            std::error_code ec;
            std::filesystem::remove_all(user_dir, ec);
        }
    }
    std::filesystem::path user_dir;
    bool owned = true;
};

} // namespace

// The function-local static registers the environment once however often this is called, and gtest
// takes ownership of the new object.
testing::Environment* TestEnvironment() {
    static testing::Environment* const environment =
        testing::AddGlobalTestEnvironment(new RigEnvironment);
    return environment;
}

namespace {
// Registered by every program that links the rig through one of its functions.
[[maybe_unused]] testing::Environment* const g_environment = TestEnvironment();
} // namespace

Vulkan::Instance& SharedInstance() {
    // Built on the first call and kept for the program's life, so every rig, target and buffer
    // shares one device and allocator.
    static Vulkan::Instance instance{-1, true};
    return instance;
}

// ---- Guest memory ------------------------------------------------------------------------------

namespace {

// The space ReadBacking serves. It is set by the GuestSpace constructor and cleared by its
// destructor, so a second live GuestSpace would replace it.
GuestSpace* g_space = nullptr;

// Rejects any range outside Base to Base + Size. For example, address Base + Size - 4 with size 8
// ends four bytes past the end and returns false. Accepted reads copy from the backing view, which
// mprotect on the guest view does not affect.
bool ReadBacking(VAddr address, void* dst, std::size_t size) {
    GuestSpace* space = g_space;
    if (space == nullptr || address < GuestSpace::Base ||
        address + size > GuestSpace::Base + GuestSpace::Size) {
        return false;
    }
    // The counter orders no other memory, so a relaxed increment is enough.
    space->reads.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(dst, space->Words(address - GuestSpace::Base), size);
    return true;
}

} // namespace

GuestSpace::GuestSpace() {
    // Both mappings share this in-memory file, so a write through one view is seen through the
    // other.
    fd = memfd_create("kv8-pipeline-guest", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, Size), 0);
    // MAP_FIXED_NOREPLACE fails rather than replace an existing mapping at Base; the check below
    // catches that case.
    void* g = mmap(reinterpret_cast<void*>(Base), Size, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    EXPECT_EQ(g, reinterpret_cast<void*>(Base));
    guest = static_cast<u8*>(g);
    // The second view is what Words writes through. Code and footers can be placed even where
    // Protect has taken access from the guest view.
    backing = static_cast<u8*>(mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    EXPECT_NE(backing, MAP_FAILED);
    // The reader is installed only after both mappings exist.
    g_space = this;
    Shader::SetGuestMemoryReader(&ReadBacking);
}

GuestSpace::~GuestSpace() {
    // The reader is detached before the mappings go, so no read reaches unmapped memory.
    Shader::SetGuestMemoryReader(nullptr);
    g_space = nullptr;
    munmap(guest, Size);
    munmap(backing, Size);
    close(fd);
}

// guest + offset must be page-aligned for mprotect. Base itself is page-aligned.
void GuestSpace::Protect(u64 offset, u64 size, int prot) {
    EXPECT_EQ(mprotect(guest + offset, size, prot), 0);
}

void GuestSpace::PlaceFooter(u64 offset, u64 word, u64 hash, u32 code_words) {
    AmdGpu::BinaryInfo info{};
    info.signature = AmdGpu::BinaryInfo::Signature;
    // The byte length is stored shifted left by 8. For example, 10 code words give 40 bytes,
    // stored as 40 << 8 = 10240.
    info.length_word = (code_words * 4) << 8;
    info.shader_hash = hash;
    std::memcpy(Words(offset) + word, &info, sizeof(info));
}

// The footer goes at kGcnFooterWord and its length counts the fixture's words. The returned Base +
// offset is the address SetStage and SetCompute take.
u64 GuestSpace::PlaceShader(u64 offset, u64 hash) {
    std::memcpy(Words(offset), kGcnCode.data(), sizeof(kGcnCode));
    PlaceFooter(offset, kGcnFooterWord, hash, static_cast<u32>(kGcnCode.size()));
    return Address(offset);
}

// ---- Registers ---------------------------------------------------------------------------------

FakeGpu::FakeGpu() : regs{std::make_unique<AmdGpu::Regs>()} {
    // Cleared so that only the registers a test writes are non-zero.
    regs->reg_array.fill(0);
}

// The address is stored in 256-byte units: the low register takes bits 8 to 39 and the high
// register the bits from 40 up. For example, 0x5000001000 gives lo 0x50000010 and hi 0.
void FakeGpu::SetStage(u32 hw_stage, u64 address) {
    const u32 lo = Reg::ShaderPgmLo(hw_stage);
    (*this)[lo] = static_cast<u32>(address >> 8);
    (*this)[lo + Reg::PgmHiOffset] = static_cast<u32>(address >> 40);
}

// index counts from the stage's first user-data register, which sits UserDataOffset past its
// program low register.
void FakeGpu::SetUserData(u32 hw_stage, u32 index, u32 value) {
    (*this)[Reg::ShaderPgmLo(hw_stage) + Reg::UserDataOffset + index] = value;
}

// Writes compute.regs directly rather than through operator[], so no dirty group is marked. The
// address split is the same as in SetStage.
void FakeGpu::SetCompute(u64 address, u32 x, u32 y, u32 z) {
    compute.regs[Reg::ComputePgmLo] = static_cast<u32>(address >> 8);
    compute.regs[Reg::ComputePgmLo + 1] = static_cast<u32>(address >> 40);
    compute.regs[Reg::ComputeNumThreadX] = x;
    compute.regs[Reg::ComputeNumThreadX + 1] = y;
    compute.regs[Reg::ComputeNumThreadX + 2] = z;
}

// Colour buffers sit CbColorStride apart from CbColor0Base. Each gets four mask bits, so n = 1 ORs
// 0xF0 into both masks. OR-ing keeps earlier buffers enabled.
void FakeGpu::SetColorBuffer(u32 n, u32 base) {
    const u32 cb = Reg::CbColor0Base + Reg::CbColorStride * n;
    (*this)[cb] = base;
    (*this)[cb + Reg::CbColorInfoOffset] = 10u << 2; // 8_8_8_8, unorm, standard swap
    (*this)[cb + Reg::CbColorAttribOffset] = 0;
    (*this)[Reg::CbTargetMask] |= 0xFu << (4 * n);
    (*this)[Reg::CbShaderMask] |= 0xFu << (4 * n);
}

// Hardware stage 1 takes the vertex shader and stage 0 the pixel shader. Every write below goes
// through operator[] and so marks its group dirty.
void FakeGpu::BasicDraw(u64 vs, u64 ps) {
    SetStage(1, vs);
    SetStage(0, ps);
    (*this)[Reg::VgtShaderStagesEn] = 0;
    (*this)[Reg::VgtPrimitiveType] = 4;
    (*this)[Reg::CbColorControl] = (1u << 4) | (0xCCu << 16);
    SetColorBuffer(0);
}

// ---- Cache rig ---------------------------------------------------------------------------------

CacheRig::CacheRig(const Vulkan::PipelineCache::Options& options, bool record_thread)
    : instance{SharedInstance()}, scheduler{std::make_unique<Vulkan::Scheduler>(instance,
                                                                                record_thread)} {
    // The cache keeps using the instance, scheduler and gpu, so it must be destroyed before the
    // scheduler; the destructor keeps that order.
    cache = std::make_unique<Vulkan::PipelineCache>(instance, *scheduler, gpu, 12, options);
}

Vulkan::PipelineCache::Options CacheRig::NoDiskCache() {
    return Vulkan::PipelineCache::Options{.disk_cache = false};
}

CacheRig::~CacheRig() {
    // Waits for recorded work first, so no pipeline still in use is destroyed. The cache then goes
    // before the scheduler it was built on.
    scheduler->Finish();
    cache.reset();
    scheduler.reset();
}

// ---- Targets -----------------------------------------------------------------------------------

Target::Target(vk::Format format_, u32 width_, u32 height_, vk::ImageUsageFlags usage,
               vk::ImageAspectFlags aspect_)
    : format{format_}, width{width_}, height{height_}, aspect{aspect_} {
    auto& allocator = SharedInstance().GetAllocator();
    const vk::ImageCreateInfo info{
        .imageType = vk::ImageType::e2D,
        .format = format,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = usage | vk::ImageUsageFlagBits::eTransferSrc,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    Vulkan::Check(allocator.CreateImage(info, Vulkan::AllocationCreateInfo{}, image,
                                        image_allocation, nullptr));
    auto [result, v] = SharedInstance().GetDevice().createImageView(vk::ImageViewCreateInfo{
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    });
    Vulkan::Check(result);
    view = v;
    // Eight bytes per pixel covers texels up to 64 bits wide. For example, 64 by 64 gives 32768
    // bytes.
    const u64 bytes = u64{width} * height * 8;
    Vulkan::Check(allocator.CreateBuffer(
        vk::BufferCreateInfo{.size = bytes, .usage = vk::BufferUsageFlagBits::eTransferDst},
        Vulkan::AllocationCreateInfo{.usage = Vulkan::MemoryUsage::Download,
                                     .mapped = true,
                                     .required = vk::MemoryPropertyFlagBits::eHostVisible |
                                                 vk::MemoryPropertyFlagBits::eHostCoherent},
        readback, readback_allocation, &readback_info));
}

Target::~Target() {
    auto& allocator = SharedInstance().GetAllocator();
    // The view is destroyed before the image it refers to.
    SharedInstance().GetDevice().destroyImageView(view);
    allocator.DestroyImage(image, image_allocation);
    allocator.DestroyBuffer(readback, readback_allocation);
}

void Transition(vk::CommandBuffer cmd, vk::Image image, vk::ImageAspectFlags aspect,
                vk::ImageLayout from, vk::ImageLayout to) {
    // A full barrier over all stages. It covers one mip and one layer, which is all that Target
    // creates.
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .oldLayout = from,
        .newLayout = to,
        .image = image,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    };
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

void Target::RecordReadback(vk::CommandBuffer cmd, vk::ImageLayout layout) {
    // layout is the image's current layout. The image is left in transfer-source layout, so its
    // next use must transition from there.
    Transition(cmd, image, aspect, layout, vk::ImageLayout::eTransferSrcOptimal);
    const vk::BufferImageCopy region{
        .imageSubresource = {aspect & ~vk::ImageAspectFlagBits::eStencil, 0, 0, 1},
        .imageExtent = {width, height, 1},
    };
    cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback, region);
    // Makes the copy's writes visible to host reads once the submission has finished.
    const vk::MemoryBarrier2 to_host{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eHost,
        .dstAccessMask = vk::AccessFlagBits2::eHostRead,
    };
    cmd.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
}

HostBuffer::HostBuffer(u64 size_) : size{size_} {
    Vulkan::Check(SharedInstance().GetAllocator().CreateBuffer(
        vk::BufferCreateInfo{.size = size, .usage = vk::BufferUsageFlagBits::eStorageBuffer},
        Vulkan::AllocationCreateInfo{.usage = Vulkan::MemoryUsage::Download,
                                     .mapped = true,
                                     .required = vk::MemoryPropertyFlagBits::eHostVisible |
                                                 vk::MemoryPropertyFlagBits::eHostCoherent},
        buffer, allocation, &info));
    // Zeroed through the mapping so tests start from known contents. The memory is host-coherent,
    // so no flush is needed.
    std::memset(info.mapped_data, 0, size);
}

HostBuffer::~HostBuffer() {
    SharedInstance().GetAllocator().DestroyBuffer(buffer, allocation);
}

void SetDynamicState(vk::CommandBuffer cmd, const Vulkan::PipelineCaps& caps, u32 width, u32 height,
                     bool depth_test) {
    const vk::Viewport viewport{0.0f, 0.0f, static_cast<f32>(width), static_cast<f32>(height),
                                0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {width, height}};
    cmd.setViewportWithCount(viewport);
    cmd.setScissorWithCount(scissor);
    // All four blend constants are one.
    const f32 constants[4]{1.0f, 1.0f, 1.0f, 1.0f};
    cmd.setBlendConstants(constants);
    cmd.setDepthTestEnable(depth_test);
    cmd.setDepthWriteEnable(depth_test);
    cmd.setDepthCompareOp(vk::CompareOp::eLessOrEqual);
    cmd.setDepthBiasEnable(false);
    cmd.setDepthBias(0.0f, 0.0f, 0.0f);
    cmd.setStencilTestEnable(false);
    cmd.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, 0);
    cmd.setStencilCompareMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
    cmd.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
    cmd.setStencilOp(vk::StencilFaceFlagBits::eFrontAndBack, vk::StencilOp::eKeep,
                     vk::StencilOp::eKeep, vk::StencilOp::eKeep, vk::CompareOp::eAlways);
    cmd.setCullMode(vk::CullModeFlagBits::eNone);
    cmd.setFrontFace(vk::FrontFace::eCounterClockwise);
    cmd.setRasterizerDiscardEnable(false);
    cmd.setLineWidth(1.0f);
    cmd.setPrimitiveRestartEnable(false);
    // These states are set only when the caps say the pipeline lists them as dynamic.
    if (caps.depth_bounds) {
        cmd.setDepthBoundsTestEnable(false);
        cmd.setDepthBounds(0.0f, 1.0f);
    }
    if (caps.color_write_mask_dynamic) {
        const std::array<vk::ColorComponentFlags, 8> masks{
            vk::ColorComponentFlags{0xF}, vk::ColorComponentFlags{0xF},
            vk::ColorComponentFlags{0xF}, vk::ColorComponentFlags{0xF},
            vk::ColorComponentFlags{0xF}, vk::ColorComponentFlags{0xF},
            vk::ColorComponentFlags{0xF}, vk::ColorComponentFlags{0xF}};
        // One full RGBA mask for each of attachments 0 to 7.
        cmd.setColorWriteMaskEXT(0, masks);
    }
    if (caps.vertex_input_dynamic) {
        // No vertex bindings or attributes are declared.
        cmd.setVertexInputEXT(0, nullptr, 0, nullptr);
    }
}

} // namespace PipelineTest
