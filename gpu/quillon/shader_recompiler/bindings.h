#pragma once

#include "common/types.h"

namespace Shader::Backend {

/// Running binding counters of a pipeline's stages. `user_data` is the next free push-constant
/// user-data slot; it runs on from one stage to the next.
struct Bindings {
    u32 unified{};
    u32 buffer{};
    u32 user_data{};

    bool operator==(const Bindings&) const = default;
};
static_assert(sizeof(Bindings) == 12);

} // namespace Shader::Backend
