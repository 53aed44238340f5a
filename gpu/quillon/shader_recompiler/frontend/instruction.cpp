/*
 * Implements lookups and tests on decoded records: opcode names by binary search over a generated
 * table, the decoding of a DPP word's control bits into an operation, VOP3P upper-half selection
 * bits, branch targets, and the branch, fork and IsCmpx tests on GcnInst. Unknown DPP controls,
 * bad source indices and debug-conditional branches stop the process through fatal.h.
 */
#include "shader_recompiler/frontend/instruction.h"

#include <algorithm>

#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Gcn {

namespace {
struct OpcodeName {
    u32 flat;
    std::string_view name;
};

// Must be sorted by ascending flat value for the lower_bound in NameOf; the static_assert checks
// only the count.
constexpr OpcodeName kOpcodeNames[] = {
#include "shader_recompiler/frontend/opcode_names.inc"
};
static_assert(std::size(kOpcodeNames) == NumNamedOpcodes);
} // namespace

std::string_view NameOf(Opcode opcode) {
    const u32 flat = static_cast<u32>(opcode);
    // Binary search for the first entry not below the value; a miss, or a different value there,
    // gives an empty view.
    const auto it = std::lower_bound(std::begin(kOpcodeNames), std::end(kOpcodeNames), flat,
                                     [](const OpcodeName& e, u32 v) { return e.flat < v; });
    if (it == std::end(kOpcodeNames) || it->flat != flat) {
        return {};
    }
    return it->name;
}

std::string_view NameOf(DppCtrl kind) {
    return kind == DppCtrl::DppQuadPerm ? std::string_view{"DppQuadPerm"} : std::string_view{};
}

DppOperation Dpp::GetOperation() const {
    // Nine control bits. For example, 259 is a left shift by 259 & 15 = 3, and values 0 to 255
    // keep all eight bits as the quad permutation.
    const u32 ctrl = (raw >> 8) & 0x1FF;
    DppOperation op{};
    if (ctrl < 256) {
        op.kind = DppCtrl::DppQuadPerm;
        op.value = static_cast<u16>(ctrl);
    } else if (ctrl >= 257 && ctrl <= 271) {
        op.kind = DppCtrl::DppRowShiftLeft;
        op.value = static_cast<u16>(ctrl & 15);
    } else if (ctrl >= 273 && ctrl <= 287) {
        op.kind = DppCtrl::DppRowShiftRight;
        op.value = static_cast<u16>(ctrl & 15);
    } else if (ctrl >= 289 && ctrl <= 303) {
        op.kind = DppCtrl::DppRowRotateRight;
        op.value = static_cast<u16>(ctrl & 15);
    } else if (ctrl == 320) {
        op.kind = DppCtrl::DppRowMirror;
    } else if (ctrl == 321) {
        op.kind = DppCtrl::DppRowHalfMirror;
    } else {
        SHADER_UNREACHABLE("Unreachable code!\nmalformed dpp_ctrl");
    }
    op.bound_ctrl = ((raw >> 19) & 1) != 0;
    op.bank_mask = static_cast<u8>((raw >> 24) & 0xF);
    op.row_mask = static_cast<u8>((raw >> 28) & 0xF);
    return op;
}

// Source 2's bit lies in the low word of the 64-bit control and the bits of sources 0 and 1 in the
// high word; any other index stops the process.
bool InstControlVOP3P::get_op_sel_hi(int i) const {
    switch (i) {
    case 0:
        return ((raw >> 59) & 1) != 0;
    case 1:
        return ((raw >> 60) & 1) != 0;
    case 2:
        return ((raw >> 14) & 1) != 0;
    default:
        SHADER_UNREACHABLE("Unreachable code!\nget_op_sel_hi: {}", i);
    }
}

u32 GcnInst::BranchTarget(u32 pc) const {
    // The immediate is sign-extended before scaling, and the u32 arithmetic wraps so negative
    // offsets go backward. For example, pc 0x100 with immediate 3 gives 0x110, and with 0xFFFF
    // (-1) gives 0x100.
    const s16 simm = static_cast<s16>(control & 0xFFFF);
    return pc + 4 + static_cast<u32>(static_cast<s32>(simm) * 4);
}

bool GcnInst::IsUnconditionalBranch() const {
    return opcode == Opcode::S_BRANCH || opcode == Opcode::S_SETPC_B64;
}

bool GcnInst::IsConditionalBranch() const {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        return true;
    // Debug-conditional branches stop the process, so IsTerminateInstruction also stops on them.
    case Opcode::S_CBRANCH_CDBGSYS:
    case Opcode::S_CBRANCH_CDBGUSER:
    case Opcode::S_CBRANCH_CDBGSYS_OR_USER:
    case Opcode::S_CBRANCH_CDBGSYS_AND_USER:
        SHADER_ASSERT_FAIL("Assertion Failed!\nUnimplemented code!");
    default:
        return false;
    }
}

bool GcnInst::IsFork() const {
    return opcode == Opcode::S_CBRANCH_G_FORK || opcode == Opcode::S_CBRANCH_I_FORK ||
           opcode == Opcode::S_CBRANCH_JOIN;
}

bool GcnInst::IsTerminateInstruction() const {
    return IsUnconditionalBranch() || IsConditionalBranch() || IsFork() ||
           opcode == Opcode::S_ENDPGM;
}

bool GcnInst::IsCmpx() const {
    // Eight inclusive ranges of flat opcode numbers, all lying between VOPC's offset 165 and
    // VOP2's offset 413 in format.cpp.
    const u32 op = static_cast<u32>(opcode);
    const auto in = [op](u32 lo, u32 hi) { return op >= lo && op <= hi; };
    return in(181, 196) || in(213, 228) || in(245, 260) || in(277, 292) || in(309, 317) ||
           in(341, 349) || in(373, 380) || in(405, 412);
}

} // namespace Shader::Gcn
