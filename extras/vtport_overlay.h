#pragma once

#include <string>

union SDL_Event;
struct SDL_Window;

// The in-game menu as the window and start-up see it. Until the menu is built
// these answer as a closed menu that takes no input.
namespace VtOverlay {

/// Offers one event to the menu; true when the menu consumed it.
bool HandleEvent(const SDL_Event& event);

/// Whether the menu (or its own text entry) is open and takes keyboard and mouse input.
bool CapturesInput();

/// Called on each window poll while no guest text entry is active.
void UpdateTextInput(SDL_Window* window);

/// Told after every change of the guest text entry.
void SetTextEntry(bool active, const std::string& prompt, const std::string& text);

/// Tells the menu the game folder (empty when none).
void SetGameDirectory(const std::string& folder);

} // namespace VtOverlay
