#pragma once

// Achievement toasts: a queue of up to eight notices, each drawn for six seconds as a card in
// the top-right corner of the presented image.

#include <cstddef>
#include <cstdint>

struct ImFont;

namespace VtExtras {

/// True while notices wait or show (the menu then keeps drawing).
bool ToastVisible();
/// Draws the front notice; presenter thread, inside the menu's ImGui lock.
void DrawToasts(float scale, ImFont* heading, ImFont* detail);

namespace Testing {
std::size_t QueuedToasts();
/// Whether the front notice has an icon (decoded pixels).
bool FrontToastHasIcon();
/// Whether the front notice has a texture (made at its first draw).
bool FrontToastHasTexture();
/// Empties the queue, freeing the textures through the menu's renderer.
void ResetToasts();
} // namespace Testing

} // namespace VtExtras

/// Queues a notice for an unlocked trophy (while achievement toasts are on). Any thread; the
/// caller keeps the buffers. `icon` holds PNG bytes (null when none).
extern "C" void vtgpu_achievement_notice(const char* name, const char* description, char grade,
                                         const void* icon, std::size_t icon_size);
