#pragma once

// The game window's information (Frontend::WindowSystemType, Frontend::WindowSystemInfo) and the
// window class are the window's own; the Vulkan code uses only the types and inline accessors,
// so it does not link the window library.
#include "gpu/shim/window/window.h"
