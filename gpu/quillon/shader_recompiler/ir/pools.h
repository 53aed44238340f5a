#pragma once

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/object_pool.h"
#include "shader_recompiler/ir/value.h"

namespace Shader {

/// The instruction and block pools of one translation. Everything a program points to lives here
/// until the next ReleaseContents().
struct Pools {
    static constexpr size_t InstPoolSize = 8192;
    static constexpr size_t BlockPoolSize = 32;

    IR::InstPool inst_pool{InstPoolSize};
    Common::ObjectPool<IR::Block> block_pool{BlockPoolSize};

    void ReleaseContents() {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }
};

} // namespace Shader
