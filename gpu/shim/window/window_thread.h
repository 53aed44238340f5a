#pragma once

#include <cstddef>

namespace Frontend {
class WindowSDL;

/// Starts the window thread "vt:window", which creates the game window and polls its
/// events every 2 ms; returns once the window exists. When the user closes the
/// window the thread ends the process with code 0.
void StartWindowThread(const char* title, int width, int height);

/// The game window, or null before StartWindowThread.
WindowSDL* GetWindow();
} // namespace Frontend

/// 0 when no window exists; else starts the window's text entry with the initial text
/// (empty when null) and the title ("Text" when null) and returns 1.
int vtgpu_text_input_begin(const char* initial_text, const char* title);

/// 2 when no window exists; else copies at most capacity - 1 bytes of the current text
/// and a terminating NUL (nothing when capacity is 0) and returns the entry's state
/// (0 editing, 1 accepted, 2 cancelled).
int vtgpu_text_input_poll(char* buffer, std::size_t capacity);

/// Whether the in-game menu currently takes keyboard and mouse input.
int vtgpu_overlay_captures_input();
