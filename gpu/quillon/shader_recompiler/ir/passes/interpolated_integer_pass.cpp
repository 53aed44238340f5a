// Interpolated attributes that a fragment shader turns into integers are scaled up by one part in
// 65536 first, so that a value interpolated to just below an integer still truncates to it.

#include <atomic>
#include <bit>
#include <cstdio>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

// Counts the programs in which the pass changed anything, across all calls and threads; only its
// first 32 values lead to a log line.
std::atomic<u32> logged{0};

// True only for a non-immediate value produced directly by GetAttribute on one of the 32
// attributes Param0 through Param0+31; a parameter reached through any other instruction is not
// matched.
bool IsInterpolatedParam(const Value& value) {
    if (value.IsImmediate()) {
        return false;
    }
    const Inst* const inst = value.Inst();
    if (inst->GetOpcode() != Opcode::GetAttribute) {
        return false;
    }
    const auto attr = static_cast<u64>(inst->Arg(0).Attribute());
    return attr >= static_cast<u64>(Attribute::Param0) &&
           attr <= static_cast<u64>(Attribute::Param0) + 31;
}

} // namespace

void InterpolatedIntegerPass(Program& program) {
    u32 count = 0;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::FPFloor32:
            case Opcode::FPTrunc32:
            case Opcode::ConvertS32F32:
            case Opcode::ConvertU32F32:
                break;
            default:
                continue;
            }
            if (!IsInterpolatedParam(inst.Arg(0))) {
                continue;
            }
            IREmitter ir{inst};
            // The bit pattern is the scale factor the file comment describes, a float just above
            // one.
            const F32 scale{Value{std::bit_cast<f32>(0x3F800080u)}};
            // Only this instruction's operand is replaced by the product, so other users of the
            // same attribute still read the unscaled value.
            inst.SetArg(0, ir.FPMul(F32{inst.Arg(0)}, scale));
            ++count;
        }
    }
    if (count != 0) {
        const u32 previous = logged.fetch_add(1, std::memory_order_relaxed);
        // fetch_add returns the value before the increment, so programs 0 to 31 print and later
        // ones stay silent.
        if (previous <= 31) {
            std::printf("Shader: interpolated integer fix, %u truncations in %016llx\n", count,
                        static_cast<unsigned long long>(program.info.pgm_hash));
        }
    }
}

} // namespace Shader::Optimization
