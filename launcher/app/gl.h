// The few OpenGL calls the launcher makes itself (textures for pictures, the
// off-screen target of the screenshot mode), taken from the current context
// through SDL; ImGui's OpenGL 3 back end loads its own.
#pragma once

#include <cstdint>
#include <vector>

namespace kv8ui {

// Loads the entry points; true when all were found. Needs a current context.
bool GlLoad();
bool GlReady();

unsigned int GlUploadTexture(const unsigned char* rgba, int width, int height);
void GlDeleteTexture(unsigned int id);

// An RGBA8 colour target of its own that later draws go to.
class GlTarget {
public:
    GlTarget() = default;
    ~GlTarget();
    GlTarget(const GlTarget&) = delete;
    GlTarget& operator=(const GlTarget&) = delete;

    bool Create(int width, int height);
    // Binds it as the draw target with a matching viewport and clears it.
    void BeginDraw(float r, float g, float b, float a);
    // The pixels, top row first, alpha set to 255. False on a GL error.
    bool Read(std::vector<unsigned char>& rgba);

private:
    unsigned int framebuffer_ = 0;
    unsigned int texture_ = 0;
    int width_ = 0;
    int height_ = 0;
};

// Clears the window's own target (framebuffer 0) at the given size.
void GlClearWindow(int width, int height, float r, float g, float b, float a);

// Rows bottom-up (as GL reads them) to top-down, alpha forced to 255.
void FlipRowsOpaque(std::vector<unsigned char>& rgba, int width, int height);

} // namespace kv8ui
