#include "extras/vtport_overlay.h"

namespace VtOverlay {

bool HandleEvent(const SDL_Event&) {
    return false;
}

bool CapturesInput() {
    return false;
}

void UpdateTextInput(SDL_Window*) {}

void SetTextEntry(bool, const std::string&, const std::string&) {}

void SetGameDirectory(const std::string&) {}

} // namespace VtOverlay
