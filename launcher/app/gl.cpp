/*
 * Loads sixteen OpenGL functions through SDL at run time and uses them to upload RGBA images as
 * textures, render into offscreen targets and read their pixels back, and clear the window. GlLoad
 * must succeed first, because it sets the shared ready flag. The texture functions, GlTarget's
 * destructor and Create all check that flag; BeginDraw, Read and GlClearWindow call GL without
 * checking it. A GlTarget is used in the order Create, BeginDraw, drawing, then Read.
 * FlipRowsOpaque turns the bottom-up rows that GL reads into top-down rows with full alpha.
 */
#include "launcher/app/gl.h"

#include <cstring>

#include <SDL.h>

namespace kv8ui {

namespace {

using GLenum = unsigned int;
using GLuint = unsigned int;
using GLint = int;
using GLsizei = int;
using GLbitfield = unsigned int;
using GLfloat = float;

// Standard GL enum values, written out because no GL header is included; the aliases above mirror
// the GL type names for the same reason.
constexpr GLenum kTexture2D = 0x0DE1;
constexpr GLenum kRgba = 0x1908;
constexpr GLenum kRgba8 = 0x8058;
constexpr GLenum kUnsignedByte = 0x1401;
constexpr GLenum kTextureMinFilter = 0x2801;
constexpr GLenum kTextureMagFilter = 0x2800;
constexpr GLenum kLinear = 0x2601;
constexpr GLenum kTextureWrapS = 0x2802;
constexpr GLenum kTextureWrapT = 0x2803;
constexpr GLenum kClampToEdge = 0x812F;
constexpr GLenum kUnpackAlignment = 0x0CF5;
constexpr GLenum kPackAlignment = 0x0D05;
constexpr GLenum kFramebuffer = 0x8D40;
constexpr GLenum kColorAttachment0 = 0x8CE0;
constexpr GLenum kFramebufferComplete = 0x8CD5;
constexpr GLbitfield kColorBufferBit = 0x00004000;
constexpr GLenum kNoError = 0;

struct Gl {
    void (*GenTextures)(GLsizei, GLuint*);
    void (*DeleteTextures)(GLsizei, const GLuint*);
    void (*BindTexture)(GLenum, GLuint);
    void (*TexParameteri)(GLenum, GLenum, GLint);
    void (*TexImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*);
    void (*PixelStorei)(GLenum, GLint);
    void (*GenFramebuffers)(GLsizei, GLuint*);
    void (*DeleteFramebuffers)(GLsizei, const GLuint*);
    void (*BindFramebuffer)(GLenum, GLuint);
    void (*FramebufferTexture2D)(GLenum, GLenum, GLenum, GLuint, GLint);
    GLenum (*CheckFramebufferStatus)(GLenum);
    void (*Viewport)(GLint, GLint, GLsizei, GLsizei);
    void (*ClearColor)(GLfloat, GLfloat, GLfloat, GLfloat);
    void (*Clear)(GLbitfield);
    void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
    GLenum (*GetError)();
};
Gl gl;
// True only after every load in GlLoad succeeded.
bool ready = false;

template <typename F>
bool Load(F& f, const char* name) {
    // SDL returns an untyped pointer, which is cast here to the member's function type.
    f = reinterpret_cast<F>(SDL_GL_GetProcAddress(name));
    return f != nullptr;
}

} // namespace

bool GlLoad() {
    // The && chain stops at the first missing function and leaves ready false.
    ready = Load(gl.GenTextures, "glGenTextures") && Load(gl.DeleteTextures, "glDeleteTextures") &&
            Load(gl.BindTexture, "glBindTexture") && Load(gl.TexParameteri, "glTexParameteri") &&
            Load(gl.TexImage2D, "glTexImage2D") && Load(gl.PixelStorei, "glPixelStorei") &&
            Load(gl.GenFramebuffers, "glGenFramebuffers") &&
            Load(gl.DeleteFramebuffers, "glDeleteFramebuffers") &&
            Load(gl.BindFramebuffer, "glBindFramebuffer") &&
            Load(gl.FramebufferTexture2D, "glFramebufferTexture2D") &&
            Load(gl.CheckFramebufferStatus, "glCheckFramebufferStatus") &&
            Load(gl.Viewport, "glViewport") && Load(gl.ClearColor, "glClearColor") &&
            Load(gl.Clear, "glClear") && Load(gl.ReadPixels, "glReadPixels") &&
            Load(gl.GetError, "glGetError");
    return ready;
}

bool GlReady() {
    return ready;
}

// Returns a texture name, or 0 when GL is not loaded or the upload raised an error; in the error
// case the texture is deleted again. The texture is left bound.
unsigned int GlUploadTexture(const unsigned char* rgba, int width, int height) {
    if (!ready)
        return 0;
    GLuint id = 0;
    gl.GenTextures(1, &id);
    gl.BindTexture(kTexture2D, id);
    gl.TexParameteri(kTexture2D, kTextureMinFilter, kLinear);
    gl.TexParameteri(kTexture2D, kTextureMagFilter, kLinear);
    gl.TexParameteri(kTexture2D, kTextureWrapS, kClampToEdge);
    gl.TexParameteri(kTexture2D, kTextureWrapT, kClampToEdge);
    // Rows are read with 1-byte alignment, as tightly packed rows of width*4 bytes.
    gl.PixelStorei(kUnpackAlignment, 1);
    gl.TexImage2D(kTexture2D, 0, kRgba8, width, height, 0, kRgba, kUnsignedByte, rgba);
    if (gl.GetError() != kNoError) {
        gl.DeleteTextures(1, &id);
        return 0;
    }
    return id;
}

void GlDeleteTexture(unsigned int id) {
    if (ready && id != 0)
        gl.DeleteTextures(1, &id);
}

GlTarget::~GlTarget() {
    if (!ready)
        return;
    // The framebuffer is unbound before it is deleted; a zero member means nothing was created.
    if (framebuffer_ != 0) {
        gl.BindFramebuffer(kFramebuffer, 0);
        gl.DeleteFramebuffers(1, &framebuffer_);
    }
    if (texture_ != 0)
        gl.DeleteTextures(1, &texture_);
}

// Creates a texture with no initial pixels and attaches it as the colour target of a new
// framebuffer, then returns whether that framebuffer is complete. The window's framebuffer is
// bound again afterwards. On failure the objects remain for the destructor to free.
bool GlTarget::Create(int width, int height) {
    if (!ready)
        return false;
    width_ = width;
    height_ = height;
    gl.GenTextures(1, &texture_);
    gl.BindTexture(kTexture2D, texture_);
    gl.TexImage2D(kTexture2D, 0, kRgba8, width, height, 0, kRgba, kUnsignedByte, nullptr);
    gl.GenFramebuffers(1, &framebuffer_);
    gl.BindFramebuffer(kFramebuffer, framebuffer_);
    gl.FramebufferTexture2D(kFramebuffer, kColorAttachment0, kTexture2D, texture_, 0);
    const bool complete = gl.CheckFramebufferStatus(kFramebuffer) == kFramebufferComplete;
    gl.BindFramebuffer(kFramebuffer, 0);
    return complete;
}

// Leaves the target bound with the viewport set to its size, so the draws that follow land in it.
void GlTarget::BeginDraw(float r, float g, float b, float a) {
    gl.BindFramebuffer(kFramebuffer, framebuffer_);
    gl.Viewport(0, 0, width_, height_);
    gl.ClearColor(r, g, b, a);
    gl.Clear(kColorBufferBit);
}

bool GlTarget::Read(std::vector<unsigned char>& rgba) {
    // A zero-filled buffer of width*height*4 bytes; 640 by 360 gives 921600.
    rgba.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
    // Discards any earlier error so ok below reflects only the read.
    gl.GetError();
    gl.BindFramebuffer(kFramebuffer, framebuffer_);
    gl.PixelStorei(kPackAlignment, 1);
    gl.ReadPixels(0, 0, width_, height_, kRgba, kUnsignedByte, rgba.data());
    const bool ok = gl.GetError() == kNoError;
    gl.BindFramebuffer(kFramebuffer, 0);
    // The rows are flipped even when the read failed.
    FlipRowsOpaque(rgba, width_, height_);
    return ok;
}

void GlClearWindow(int width, int height, float r, float g, float b, float a) {
    gl.BindFramebuffer(kFramebuffer, 0);
    gl.Viewport(0, 0, width, height);
    gl.ClearColor(r, g, b, a);
    gl.Clear(kColorBufferBit);
}

// Swaps row y with row height-1-y for the top half. With height 5, rows 0 and 4 swap, rows 1 and 3
// swap, and row 2 stays. Then every fourth byte, the alpha, is set to 255. rgba must hold
// width*height*4 bytes.
void FlipRowsOpaque(std::vector<unsigned char>& rgba, int width, int height) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    std::vector<unsigned char> row(stride);
    for (int y = 0; y < height / 2; ++y) {
        unsigned char* top = rgba.data() + static_cast<std::size_t>(y) * stride;
        unsigned char* bottom = rgba.data() + static_cast<std::size_t>(height - 1 - y) * stride;
        std::memcpy(row.data(), top, stride);
        std::memcpy(top, bottom, stride);
        std::memcpy(bottom, row.data(), stride);
    }
    for (std::size_t i = 3; i < rgba.size(); i += 4)
        rgba[i] = 255;
}

} // namespace kv8ui
