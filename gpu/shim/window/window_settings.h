#pragma once

namespace Frontend {

/// What the window takes from the settings record.
struct WindowSettings {
    int output_width;
    int output_height;
    bool fullscreen;
};

/// The output-resolution row chosen in the settings (index clamped to the table) and the
/// full-screen switch.
WindowSettings ReadWindowSettings();

} // namespace Frontend
