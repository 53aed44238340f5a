#pragma once

// What the menu needs of ImGui beyond the library itself: key indices for keyboard and pad
// buttons, an input latch that hands ImGui each press and release in a frame of its own, the menu's
// fonts baked from the TrueType data built into the program, and a Vulkan renderer for ImGui's
// draw data (dynamic rendering, one texture per draw command, per-frame buffers).

#include <array>
#include <cfloat>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <imgui.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
class Allocation;
} // namespace Vulkan

namespace VtImGui {

/// Indices into ImGuiIO::KeysDown that the menu uses.
enum Key : int {
    KeyTab = 1,
    KeyLeft,
    KeyRight,
    KeyUp,
    KeyDown,
    KeyPageUp,
    KeyPageDown,
    KeyHome,
    KeyEnd,
    KeyDelete,
    KeyBackspace,
    KeySpace,
    KeyEnter,
    KeyEscape,
    KeyKeypadEnter,
    KeyLeftCtrl,
    KeyRightCtrl,
    KeyLeftShift,
    KeyRightShift,
    KeyLeftAlt,
    KeyRightAlt,
    KeyE,
    KeyP,
    KeyQ,
    KeyA, ///< for ImGui's text fields (select all, copy, paste...)
    KeyC,
    KeyV,
    KeyX,
    KeyY,
    KeyZ,
    PadFaceDown,
    PadFaceRight,
    PadFaceLeft,
    PadFaceUp,
    PadBack,
    PadStart,
    PadL1,
    PadR1,
    PadDpadUp,
    PadDpadDown,
    PadDpadLeft,
    PadDpadRight,
    KeyCount
};

/// Maps the ImGui navigation keys of the context to the indices above.
void MapKeys(ImGuiIO& io);

/// Input gathered between frames and handed to ImGui once per frame, in the order it came. A
/// frame takes the input up to the first change that must wait: a mouse button change ends the
/// frame (so a click is seen where it happened, whatever the pointer does next); after a wheel
/// turn the pointer stays put; a key changes at most once a frame. So a key or mouse button that
/// went down and up again before the frame still counts as down for that frame, and up for the
/// next.
class InputLatch {
public:
    void Key(int key, bool down);
    void Modifiers(bool ctrl, bool shift, bool alt);
    void MousePosition(f32 x, f32 y);
    void MouseButton(int button, bool down);
    void Wheel(f32 x, f32 y);
    /// Hands the next frame's input to ImGui (before NewFrame).
    void Apply(ImGuiIO& io);
    void Clear();

    /// At most this many changes wait; beyond, the oldest is taken at once.
    static constexpr std::size_t kMaxWaiting = 1024;

private:
    struct Entry {
        enum Kind : u8 { Key, Modifiers, Pointer, Button, Wheel };
        Kind kind = Key;
        bool down = false, ctrl = false, shift = false, alt = false;
        int index = 0;
        f32 x = 0, y = 0;
    };
    void Push(const Entry& entry);
    /// Takes an entry into the shown state without the frame's rules.
    void Fold(const Entry& entry);

    std::deque<Entry> waiting;
    /// What ImGui is shown.
    std::array<bool, KeyCount> keys{};
    std::array<bool, 5> mouse{};
    bool ctrl = false, shift = false, alt = false;
    f32 mouse_x = -FLT_MAX, mouse_y = -FLT_MAX;
    f32 wheel_x = 0, wheel_y = 0;
};

/// The three menu fonts, baked for a scale: text (DejaVu Sans) at 18 px, medium and bold
/// (DejaVu Sans Condensed, Book and Bold) at the largest sizes the menu draws them (31 and
/// 54 px), each times the scale. Rebuilding clears the atlas first.
struct Fonts {
    ImFont* text = nullptr;
    ImFont* medium = nullptr;
    ImFont* bold = nullptr;
    f32 scale = 0;
};
Fonts BuildFonts(ImFontAtlas& atlas, f32 scale);

/// Frame-in-flight bookkeeping on a scheduler's timeline.
struct Ticks {
    virtual ~Ticks() = default;
    /// The tick the command buffer being recorded will signal.
    virtual u64 Current() = 0;
    /// Whether the GPU has reached a tick (refreshing the known value first).
    virtual bool Done(u64 tick) = 0;
    /// Blocks until the GPU has reached a tick.
    virtual void Wait(u64 tick) = 0;
};
std::unique_ptr<Ticks> SchedulerTicks(Vulkan::Scheduler& scheduler);

/// One mip level of an image upload: its bytes in the source data and its size.
struct UploadLevel {
    u64 offset = 0;
    u64 size = 0;
    u32 width = 0;
    u32 height = 0;
};

/// ImGui's draw data into a colour attachment with dynamic rendering. Textures are ImTextureIDs
/// naming the renderer's own texture records.
class Renderer {
public:
    Renderer(const Vulkan::Instance& instance, Ticks& ticks);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    /// Creates an image of `format` with the given levels from `data`, uploads it on the graphics
    /// queue (holding Vulkan::Scheduler::submit_mutex; waits for it) and registers it as a
    /// texture; null when any step failed (nothing is left behind then).
    enum class Failure { Nothing, Allocation, Upload };
    ImTextureID CreateTexture(vk::Format format, u32 width, u32 height, const u8* data,
                              const std::vector<UploadLevel>& levels, Failure* failure = nullptr);
    ImTextureID CreateTextureRgba(const u8* pixels, u32 width, u32 height);
    /// Frees a texture once the GPU has finished every frame that drew it.
    void RemoveTexture(ImTextureID texture);

    /// Records the draw data into `cmd`, rendering to `view` (colour-attachment layout) of
    /// `format` and `extent`. The per-frame buffers are reused only after their frame's tick.
    void Record(vk::CommandBuffer cmd, vk::ImageView view, vk::Format format, vk::Extent2D extent,
                ImDrawData* data);

    /// Textures alive (tests) and textures waiting for the GPU before being freed.
    std::size_t LiveTextures() const {
        return textures.size();
    }
    std::size_t PendingRemovals() const {
        return removals.size();
    }
    /// The number of per-frame buffer slots.
    static constexpr u32 kFrameSlots = 4;

private:
    struct Texture;
    struct FrameBuffers {
        vk::Buffer vertex{};
        Vulkan::Allocation* vertex_alloc = nullptr;
        void* vertex_data = nullptr;
        u64 vertex_size = 0;
        vk::Buffer index{};
        Vulkan::Allocation* index_alloc = nullptr;
        void* index_data = nullptr;
        u64 index_size = 0;
        u64 tick = 0;
    };
    vk::Pipeline PipelineFor(vk::Format format);
    bool Ensure(vk::Buffer& buffer, Vulkan::Allocation*& alloc, void*& data, u64& size, u64 needed,
                vk::BufferUsageFlags usage);
    void FreeRemoved();
    void Destroy(Texture* texture);

    const Vulkan::Instance& instance;
    Ticks& ticks;
    vk::DescriptorSetLayout set_layout{};
    vk::DescriptorPool pool{};
    vk::PipelineLayout layout{};
    vk::ShaderModule vertex_shader{};
    vk::ShaderModule fragment_shader{};
    vk::Sampler sampler{};
    std::unordered_map<VkFormat, vk::Pipeline> pipelines;
    std::unordered_map<Texture*, std::unique_ptr<Texture>> textures;
    std::vector<Texture*> removals;
    std::array<FrameBuffers, kFrameSlots> frames{};
    u32 frame_index = 0;
};

} // namespace VtImGui
