/*
 * Scans a geometry copy shader once, front to back, and records how values loaded from the ring
 * reach its exports. A small constant tracker follows scalar moves, adds, shifts and bitfield
 * masks in sgprs. With it, each BUFFER_LOAD_DWORD can turn its immediate-plus-soffset ring offset
 * into an entry in offsets, keyed by the loaded vector register. Each enabled EXP component whose
 * register holds a known offset then maps that offset to its export target and component in
 * attr_map. After the scan, the highest export target sets num_attrs, and the gap between the two
 * smallest ring offsets sets output_vertices.
 */
#include "shader_recompiler/frontend/copy_shader.h"

#include <array>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/fatal.h"

namespace Shader {

namespace {

// Compared with the whole first code word before any decoding; code that does not start with it is
// rejected.
constexpr u32 kShaderHeader = 0xBEEB03FF;

// Valid only for SignedConstIntPos codes 129..192, which give 1..64.
s32 InlineIntValue(const Gcn::InstOperand& op) {
    return static_cast<s32>(op.code) - 128;
}

/// Value of a scalar source as far as the scan knows it; -1 when unknown.
s32 ScalarSourceValue(const Gcn::InstOperand& op, const std::array<s32, 256>& sgprs) {
    switch (op.field) {
    case Gcn::OperandField::LiteralConst:
        return static_cast<s32>(op.code);
    case Gcn::OperandField::ConstZero:
        return 0;
    case Gcn::OperandField::SignedConstIntPos:
        return static_cast<s32>(op.code) - 128;
    case Gcn::OperandField::SignedConstIntNeg:
        // Negative inline integers count down from code 193: 193 gives -1 and 208 gives -16.
        return 192 - static_cast<s32>(op.code);
    case Gcn::OperandField::ScalarGPR:
        return sgprs[op.code & 0xFF];
    default:
        return -1;
    }
}

} // namespace

CopyShaderData ParseCopyShader(std::span<const u32> code) {
    if (code.empty() || code[0] != kShaderHeader) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nFirst instruction is not s_mov_b32 vcc_hi, #imm");
    }

    std::array<s32, 256> sgprs;
    // -1 marks an unknown value, so every SGPR and every VGPR ring offset starts unknown.
    sgprs.fill(-1);
    std::array<s32, 64> offsets;
    offsets.fill(-1);
    // Starting at 12 keeps exports to lower targets from mattering; only a final value of 32..63
    // sets num_attrs.
    u32 last_target = 12;

    CopyShaderData data{};
    Gcn::GcnCodeSlice slice{code};
    Gcn::GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        const Gcn::GcnInst inst = decoder.decodeInstruction(slice);
        const u32 dst = inst.dst[0].code & 0xFF;
        switch (inst.opcode) {
        case Gcn::Opcode::S_MOVK_I32:
            // The 16-bit immediate is sign-extended, so 0xFFF0 stores -16.
            sgprs[dst] = static_cast<s16>(inst.control & 0xFFFF);
            break;
        case Gcn::Opcode::S_ADDK_I32:
            // The add goes through unsigned arithmetic so that overflow wraps instead of being
            // signed overflow.
            sgprs[dst] = static_cast<s32>(
                static_cast<u32>(sgprs[dst]) +
                static_cast<u32>(static_cast<s32>(static_cast<s16>(inst.control & 0xFFFF))));
            break;
        case Gcn::Opcode::S_MOV_B32:
            sgprs[dst] = ScalarSourceValue(inst.src[0], sgprs);
            break;
        case Gcn::Opcode::S_LSHL_B32:
            if (inst.src[0].field != Gcn::OperandField::SignedConstIntPos ||
                inst.src[1].field != Gcn::OperandField::SignedConstIntPos) {
                SHADER_ASSERT_FAIL("Assertion Failed!");
            }
            // Source codes 129 (1) and 134 (6) give 1 << 6 = 64; the shift count is taken mod 32.
            sgprs[dst] = static_cast<s32>(static_cast<u32>(InlineIntValue(inst.src[0]))
                                          << (InlineIntValue(inst.src[1]) % 32));
            break;
        case Gcn::Opcode::S_BFM_B32: {
            if (inst.src[0].field != Gcn::OperandField::SignedConstIntPos ||
                inst.src[1].field != Gcn::OperandField::SignedConstIntPos) {
                SHADER_ASSERT_FAIL("Assertion Failed!");
            }
            const u32 width = static_cast<u32>(InlineIntValue(inst.src[0])) % 32;
            const u32 shift = static_cast<u32>(InlineIntValue(inst.src[1])) % 32;
            // Builds a mask of width bits, then shifts it; width 4 and shift 8 give 0xF00.
            sgprs[dst] = static_cast<s32>(((1u << width) - 1u) << shift);
            break;
        }
        case Gcn::Opcode::BUFFER_LOAD_DWORD: {
            // src[1] is the register being loaded. Its ring offset is the 12-bit immediate, plus
            // soffset unless soffset is ConstZero. For example, immediate 4 with an soffset
            // holding 256 records 260.
            const u32 vgpr = inst.src[1].code;
            if (vgpr >= offsets.size()) {
                SHADER_ASSERT_FAIL(
                    "Assertion Failed!\noffsets array for geometry shaders is too short");
            }
            s32 offset = static_cast<s32>(inst.control & 0xFFF);
            if (inst.src[3].field != Gcn::OperandField::ConstZero) {
                const s32 soffset = sgprs[inst.src[3].code & 0xFF];
                if (soffset == -1) {
                    SHADER_ASSERT_FAIL("Assertion Failed!");
                }
                offset += soffset;
            }
            offsets[vgpr] = offset;
            ++data.num_dwords;
            break;
        }
        case Gcn::Opcode::EXP: {
            const u32 enable = static_cast<u32>(inst.control & 0xF);
            const u32 target = static_cast<u32>((inst.control >> 4) & 0x3F);
            for (u32 i = 0; i < inst.src_count && i < 4; ++i) {
                if (((enable >> i) & 1) == 0) {
                    continue;
                }
                const u32 vgpr = inst.src[i].code;
                // Only registers 0-63 carry ring offsets; an export of any other register
                // exports nothing read from the ring.
                if (vgpr >= offsets.size() || offsets[vgpr] == -1) {
                    continue;
                }
                // If a later export reads the same ring offset, it replaces the earlier entry.
                data.attr_map[static_cast<u32>(offsets[vgpr])] = {
                    static_cast<IR::Attribute>(target), i};
                last_target = std::max(last_target, target);
            }
            break;
        }
        default:
            break;
        }
    }

    if (last_target >= 32 && last_target <= 63) {
        // Target 32 counts as one attribute, so a highest target of 34 gives 3.
        data.num_attrs = last_target - 31;
    }
    // std::map keeps its keys sorted, so these are the two smallest ring offsets: offsets 0 and
    // 256 give 4. With fewer than two entries, output_vertices stays 0.
    if (data.attr_map.size() >= 2) {
        const auto first = data.attr_map.begin();
        const auto second = std::next(first);
        data.output_vertices = (second->first - first->first) / 64;
    }
    return data;
}

} // namespace Shader
