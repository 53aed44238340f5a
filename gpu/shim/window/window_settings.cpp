/*
 * Maps the settings' output-resolution index, clamped to the table bounds, to a width and height,
 * and reads the full-screen flag.
 */
#include "gpu/shim/window/window_settings.h"

#include <algorithm>

#include "gpu/shim/settings/vt_settings.h"

namespace Frontend {

WindowSettings ReadWindowSettings() {
    const auto& values = VtSettings::Get();
    const int row = std::clamp(values.output_res.load(), 0,
                               static_cast<int>(VtSettings::OutputWidths.size()) - 1);
    return {VtSettings::OutputWidths[row], VtSettings::OutputHeights[row],
            values.fullscreen.load()};
}

} // namespace Frontend
