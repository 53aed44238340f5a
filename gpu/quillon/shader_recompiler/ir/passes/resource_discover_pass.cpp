// Finds every instruction that uses a buffer, an image (with its sampler) or the global data
// share, and records the IR values of its descriptor words, with the descriptor edits it
// recognises undone and remembered as a pattern.

#include <array>

#include <fmt/format.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

bool Is(const Value& value, Opcode op) {
    return !value.IsImmediate() && value.Inst()->GetOpcode() == op;
}

bool IsImm(const Value& value, u32 expected) {
    return value.IsImmediate() && value.Kind() == Type::U32 && value.U32() == expected;
}

bool IsSharpSource(const Inst* inst) {
    switch (inst->GetOpcode()) {
    case Opcode::GetUserData:
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer:
        return true;
    default:
        return false;
    }
}

[[noreturn]] void Refuse(const Inst& inst, std::string_view what) {
    throw ShaderRefused(fmt::format("{}: {}", NameOf(inst.GetOpcode()), what));
}

/// Copies the operands of the instruction that produces `value` (the words of a descriptor).
void AppendProducerWords(const Inst& user, const Value& value, SharpReference& sharp,
                         bool skip_read_first_lane) {
    // An immediate handle has no producer whose operands could be the words.
    if (value.IsImmediate()) {
        Refuse(user, "descriptor is not built from words");
    }
    const Inst* const producer = value.Inst();
    // The count includes words already appended: an image handle whose two producers give 4 and 4
    // words fits, while 8 and 4 is refused.
    if (sharp.num_dwords + producer->NumArgs() > 8) {
        Refuse(user, "descriptor has more than eight words");
    }
    for (size_t i = 0; i < producer->NumArgs(); ++i) {
        Value word = producer->Arg(i);
        // For buffers, a word wrapped in ReadFirstLane is replaced by its operand, so that the
        // source test sees the real producer.
        if (skip_read_first_lane && Is(word, Opcode::ReadFirstLane)) {
            word = word.Inst()->Arg(0);
        }
        sharp.Append(word);
    }
}

// Each non-immediate word must come from GetUserData, ReadConst or ReadConstBuffer, or the shader
// is refused; a constant-buffer read that supplies a word gets SharpSourceFlag added to its flags.
void MarkReadConstBufferSharpSources(const Inst& user, const SharpReference& sharp) {
    for (u32 i = 0; i < sharp.num_dwords; ++i) {
        const Value& word = sharp.dwords[i];
        if (word.IsImmediate()) {
            continue;
        }
        Inst* const producer = word.Inst();
        if (!IsSharpSource(producer)) {
            // A descriptor computed in a way the binders cannot reproduce at draw time.
            Refuse(user, fmt::format("descriptor word {} comes from {}", i,
                                     NameOf(producer->GetOpcode())));
        }
        if (producer->GetOpcode() == Opcode::ReadConstBuffer) {
            producer->SetRawFlags(producer->RawFlags() | SharpSourceFlag);
        }
    }
}

// The record is added before any check, and a refusal throws after it. If the first word is an add
// of GetPcLo with a constant and an immediate, it becomes their sum, word 1 becomes zero and the
// pattern is the inline constant; for example IAdd32(GetPcLo 0x100, 0x20) gives 0x120.
void DiscoverBufferSharp(Inst& inst, DiscoveredResources& out) {
    ResourceDiscovery& record = out.emplace_back();
    record.inst = &inst;
    SharpReference& sharp = record.sharp;
    const Value handle = inst.Arg(0);
    AppendProducerWords(inst, handle, sharp, true);
    const auto [cbuf_word, is_cbuf] = CheckInlineCbufPattern(sharp.dwords[0]);
    if (is_cbuf) {
        sharp.dwords[0] = cbuf_word;
        if (sharp.num_dwords > 1) {
            sharp.dwords[1] = Value{0u};
        }
        sharp.pattern = SharpPatternInlineConstant;
    } else if (handle.Inst()->NumArgs() > 1) {
        const auto [word, imm, matched] = CheckStridePatchPattern(handle.Inst()->Arg(1));
        if (matched) {
            sharp.dwords[1] = word;
            sharp.pattern_imm = imm;
            sharp.pattern = SharpPatternStridePatch;
        }
    }
    // Runs after the patterns, so the undone words are tested rather than the edits, which would
    // fail the source test.
    MarkReadConstBufferSharpSources(inst, sharp);
}

void DiscoverImageSharp(Inst& inst, DiscoveredResources& out) {
    const Value handle = inst.Arg(0);
    if (!Is(handle, Opcode::ImageHandle)) {
        Refuse(inst, "image operand is not an image handle");
    }
    ResourceDiscovery& record = out.emplace_back();
    record.inst = &inst;
    SharpReference& sharp = record.sharp;
    const Inst* const image_handle = handle.Inst();
    // The words of the handle's first argument come first; those of the second, when it is an
    // instruction, are appended after them into the same reference.
    AppendProducerWords(inst, image_handle->Arg(0), sharp, false);
    if (!image_handle->Arg(1).IsEmpty() && !image_handle->Arg(1).IsImmediate()) {
        AppendProducerWords(inst, image_handle->Arg(1), sharp, false);
    }
    // Words 3 and 4 can only be examined when at least five words were found.
    if (sharp.num_dwords > 4) {
        const auto [w3, w4, matched] = CheckCubeTo2DArrayPattern(sharp.dwords[3], sharp.dwords[4]);
        if (matched) {
            sharp.dwords[3] = w3;
            sharp.dwords[4] = w4;
            sharp.pattern = SharpPatternCubeAsArray;
        }
    }
    MarkReadConstBufferSharpSources(inst, sharp);
    // Only sampling has a sampler, taken from argument 1.
    if (inst.GetOpcode() != Opcode::ImageSampleRaw) {
        return;
    }
    SharpReference& sampler = record.sampler_sharp;
    AppendProducerWords(inst, inst.Arg(1), sampler, false);
    if (sampler.num_dwords > 0) {
        const Value w0 = sampler.dwords[0];
        // The sampler patterns are tried in this order, and only the first match is applied.
        if (const auto [word, extra, matched] = CheckDisableAnisoLod0Pattern(w0); matched) {
            sampler.dwords[0] = word;
            sampler.pattern_value = extra;
            sampler.pattern = SharpPatternAnisoLevel0;
        } else if (const auto [w, m] = CheckForceClampToWrapPattern(w0); m) {
            sampler.dwords[0] = w;
            sampler.pattern = SharpPatternForceWrap;
        } else if (const auto [w2, m2] = CheckForceClampToLastTexelPattern(w0); m2) {
            sampler.dwords[0] = w2;
            sampler.pattern = SharpPatternClampLast;
        } else if (const auto [w3, m3] = CheckClearAnisoRatioAndThresholdPattern(w0); m3) {
            sampler.dwords[0] = w3;
            sampler.pattern = SharpPatternNoAniso;
        }
    }
    MarkReadConstBufferSharpSources(inst, sampler);
}

} // namespace

void SharpReference::Append(const Value& value) {
    dwords[num_dwords++] = value;
}

bool IsBufferInstruction(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    // These opcode ranges depend on the order of the opcode enumeration.
    return (op >= Opcode::LoadBufferU8 && op <= Opcode::LoadBufferFormatF32) ||
           (op >= Opcode::StoreBufferU8 && op <= Opcode::BufferAtomicFCmpSwap32) ||
           op == Opcode::ReadConstBuffer;
}

bool IsDataRingInstruction(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        return true;
    }
    // Shared-memory operations count only when bit 0 of their flags is set.
    if (op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64) {
        return (inst.RawFlags() & 1) != 0;
    }
    return false;
}

bool IsImageInstruction(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return true;
    default:
        return op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32;
    }
}

// OR(x, imm) gives (x, imm, true); anything else is returned unchanged with false.
std::tuple<Value, u32, bool> CheckStridePatchPattern(const Value& w) {
    if (Is(w, Opcode::BitwiseOr32)) {
        const Inst* const op = w.Inst();
        if (op->Arg(1).IsImmediate()) {
            return {op->Arg(0), op->Arg(1).U32(), true};
        }
    }
    return {w, 0, false};
}

// Either operand may be the immediate; when both are immediates, or both are instructions, nothing
// matches.
std::tuple<Value, bool> CheckInlineCbufPattern(const Value& w) {
    if (!Is(w, Opcode::IAdd32)) {
        return {w, false};
    }
    const Inst* const add = w.Inst();
    const Value a = add->Arg(0);
    const Value b = add->Arg(1);
    if (a.IsImmediate() == b.IsImmediate()) {
        return {w, false};
    }
    const Value inst_side = a.IsImmediate() ? b : a;
    const Value imm_side = a.IsImmediate() ? a : b;
    if (!Is(inst_side, Opcode::GetPcLo) || !inst_side.Inst()->Arg(0).IsImmediate()) {
        return {w, false};
    }
    return {Value{inst_side.Inst()->Arg(0).U32() + imm_side.U32()}, true};
}

// Both words must be ORs whose second operand is an AND with the given mask; word 3's OR also
// needs the given immediate, and word 4's needs an instruction. The results are the AND inputs.
std::tuple<Value, Value, bool> CheckCubeTo2DArrayPattern(const Value& w3, const Value& w4) {
    if (!Is(w3, Opcode::BitwiseOr32) || !Is(w4, Opcode::BitwiseOr32)) {
        return {w3, w4, false};
    }
    const Inst* const or3 = w3.Inst();
    const Inst* const or4 = w4.Inst();
    if (!IsImm(or3->Arg(0), 0xD0000000u) || !Is(or3->Arg(1), Opcode::BitwiseAnd32) ||
        !IsImm(or3->Arg(1).Inst()->Arg(1), 0x0FFFFFFFu)) {
        return {w3, w4, false};
    }
    if (or4->Arg(0).IsImmediate() || !Is(or4->Arg(1), Opcode::BitwiseAnd32) ||
        !IsImm(or4->Arg(1).Inst()->Arg(1), 0xFFFFE000u)) {
        return {w3, w4, false};
    }
    return {or3->Arg(1).Inst()->Arg(0), or4->Arg(1).Inst()->Arg(0), true};
}

// Matches SelectU32(IEqual32(BitFieldUExtract(v, 12, 8), 0), AND(_, mask), f) and returns f with
// v; it is refused when f or v is a phi.
std::tuple<Value, Value, bool> CheckDisableAnisoLod0Pattern(const Value& w) {
    if (!Is(w, Opcode::SelectU32)) {
        return {w, {}, false};
    }
    const Inst* const select = w.Inst();
    const Value c = select->Arg(0);
    const Value t = select->Arg(1);
    const Value f = select->Arg(2);
    if (!Is(c, Opcode::IEqual32) || !IsImm(c.Inst()->Arg(1), 0)) {
        return {w, {}, false};
    }
    const Value extract = c.Inst()->Arg(0);
    if (!Is(extract, Opcode::BitFieldUExtract) || !IsImm(extract.Inst()->Arg(1), 12) ||
        !IsImm(extract.Inst()->Arg(2), 8)) {
        return {w, {}, false};
    }
    if (!Is(t, Opcode::BitwiseAnd32) || !IsImm(t.Inst()->Arg(1), 0xFFFFF1FFu)) {
        return {w, {}, false};
    }
    if (f.IsPhi() || extract.Inst()->Arg(0).IsPhi()) {
        return {w, {}, false};
    }
    return {f, extract.Inst()->Arg(0), true};
}

std::tuple<Value, bool> CheckForceClampToWrapPattern(const Value& w) {
    // The mask must be the first AND operand; the second is returned.
    if (Is(w, Opcode::BitwiseAnd32) && IsImm(w.Inst()->Arg(0), 0xFFFFFE00u)) {
        return {w.Inst()->Arg(1), true};
    }
    return {w, false};
}

std::tuple<Value, bool> CheckForceClampToLastTexelPattern(const Value& w) {
    // An OR with the immediate first, wrapping the AND with the mask first; the AND's second
    // operand is returned.
    if (Is(w, Opcode::BitwiseOr32) && IsImm(w.Inst()->Arg(0), 0x12u)) {
        const Value inner = w.Inst()->Arg(1);
        if (Is(inner, Opcode::BitwiseAnd32) && IsImm(inner.Inst()->Arg(0), 0xFFFFFE00u)) {
            return {inner.Inst()->Arg(1), true};
        }
    }
    return {w, false};
}

std::tuple<Value, bool> CheckClearAnisoRatioAndThresholdPattern(const Value& w) {
    // Here the mask is the second AND operand, and the first is returned.
    if (Is(w, Opcode::BitwiseAnd32) && IsImm(w.Inst()->Arg(1), 0xFFF8F1FFu)) {
        return {w.Inst()->Arg(0), true};
    }
    return {w, false};
}

namespace {

/// The opcodes of buffer, image and data-ring instructions (those the tests below may accept),
/// so the walk passes every other instruction after one look.
constexpr std::array<bool, NumOpcodes> MAY_USE_RESOURCE = [] {
    // Built at compile time; each range marks its opcodes inclusively.
    std::array<bool, NumOpcodes> table{};
    const auto mark = [&](Opcode first, Opcode last) {
        for (u32 op = static_cast<u32>(first); op <= static_cast<u32>(last); ++op) {
            table[op] = true;
        }
    };
    mark(Opcode::LoadBufferU8, Opcode::LoadBufferFormatF32);
    mark(Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32);
    mark(Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
    mark(Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64);
    for (const Opcode op : {Opcode::ReadConstBuffer, Opcode::ImageSampleRaw,
                            Opcode::ImageQueryDimensions, Opcode::ImageQueryLod, Opcode::ImageRead,
                            Opcode::ImageWrite, Opcode::DataAppend, Opcode::DataConsume}) {
        table[static_cast<u32>(op)] = true;
    }
    return table;
}();

} // namespace

// Records follow block order and the order of instructions within each block. Buffer tests come
// before image tests, and data-ring tests come last; a data-ring record holds only the
// instruction, with no descriptor words.
DiscoveredResources ResourceDiscoverPass(Program& program, const Profile& profile) {
    (void)profile;
    DiscoveredResources resources;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (!MAY_USE_RESOURCE[static_cast<size_t>(inst.GetOpcode())]) {
                continue;
            }
            if (IsBufferInstruction(inst)) {
                DiscoverBufferSharp(inst, resources);
            } else if (IsImageInstruction(inst)) {
                DiscoverImageSharp(inst, resources);
            } else if (IsDataRingInstruction(inst)) {
                resources.emplace_back().inst = &inst;
            }
        }
    }
    return resources;
}

} // namespace Shader::Optimization
