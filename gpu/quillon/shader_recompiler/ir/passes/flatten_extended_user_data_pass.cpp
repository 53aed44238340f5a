// The user-data flattening pass: constant reads whose table pointers start in the user data get
// dwords of the flat buffer, and the walker that fills those dwords is generated.
//
// Reads are numbered so that equal reads (same opcode, flags, base and index) share one dword.
// The reads of each table are grouped under the read (or user-data register) that holds the
// table's address; the walk starts at the user-data registers in ascending order, copies the
// reads of a table in index order (constant indices first) and then descends into the tables
// that those reads point to. What the walker copies is described as a list of operations
// (`WalkerInputs`), from which the code is generated; the pipeline cache keeps that list.

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/path_util.h"
#include "runtime/fault/walker_patch.h"
#include "shader_recompiler/flat_buf_override.h"
#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

/// Nested tables below the user data that the walker follows, at most.
constexpr u32 MaxTableDepth = 16;
/// Nesting of an index expression the walker evaluates, at most.
constexpr u32 MaxOffsetDepth = 48;

bool IsOffsetOperation(Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
    case Opcode::ISub32:
    case Opcode::IMul32:
    case Opcode::ShiftLeftLogical32:
    case Opcode::ShiftRightLogical32:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::BitFieldUExtract:
    case Opcode::BitwiseNot32:
    case Opcode::UMin32:
    case Opcode::UMax32:
        return true;
    default:
        return false;
    }
}

bool IsSharpSource(Opcode op) {
    return op == Opcode::ReadConst || op == Opcode::ReadConstBuffer || op == Opcode::GetUserData;
}

bool IsRead(Opcode op) {
    return op == Opcode::ReadConst || op == Opcode::ReadConstBuffer;
}

Inst* InstOf(const Value& value, Opcode op) {
    Inst* const inst = value.TryInstRecursive();
    return inst != nullptr && inst->GetOpcode() == op ? inst : nullptr;
}

bool IsImm(const Value& value, u32 imm) {
    return value.IsImmediate() && value.Type() == Type::U32 && value.U32() == imm;
}

WalkerOp::Code OpCode(Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
        return WalkerOp::IAdd;
    case Opcode::ISub32:
        return WalkerOp::ISub;
    case Opcode::IMul32:
        return WalkerOp::IMul;
    case Opcode::ShiftLeftLogical32:
        return WalkerOp::ShiftLeft;
    case Opcode::ShiftRightLogical32:
        return WalkerOp::ShiftRight;
    case Opcode::BitwiseAnd32:
        return WalkerOp::BitwiseAnd;
    case Opcode::BitwiseOr32:
        return WalkerOp::BitwiseOr;
    case Opcode::BitwiseXor32:
        return WalkerOp::BitwiseXor;
    case Opcode::BitFieldUExtract:
        return WalkerOp::BitFieldUExtract;
    case Opcode::BitwiseNot32:
        return WalkerOp::BitwiseNot;
    case Opcode::UMin32:
        return WalkerOp::UMin;
    case Opcode::UMax32:
        return WalkerOp::UMax;
    default:
        return WalkerOp::NumCodes;
    }
}

/// Position of each instruction in its block.
using InstPositions = tsl::robin_map<const Inst*, u32>;

/// Order of the index values of one table: immediates first, as unsigned numbers; then
/// instruction values by block (its address) and position in the block.
struct OffsetLess {
    const InstPositions* positions;

    bool operator()(const Value& a, const Value& b) const {
        const bool a_imm = a.IsImmediate(), b_imm = b.IsImmediate();
        if (a_imm != b_imm) {
            return a_imm;
        }
        if (a_imm) {
            return a.RawU32() < b.RawU32();
        }
        const Inst* const ia = a.Inst();
        const Inst* const ib = b.Inst();
        if (ia->TryParent() != ib->TryParent()) {
            return std::less<const Block*>{}(ia->TryParent(), ib->TryParent());
        }
        return Position(ia) < Position(ib);
    }

    u32 Position(const Inst* inst) const {
        const auto it = positions->find(inst);
        return it != positions->end() ? it->second : 0;
    }
};

using OffsetMap = std::map<Value, Inst*, OffsetLess>;

struct PassInfo {
    SrtGvnTable gvn;
    /// Pointer (value-number leader of a table address's low word) to the reads of its table.
    std::unordered_map<Inst*, OffsetMap> uses_by_pointer;
    /// User-data register to its `GetUserData` leader, ascending.
    std::map<u32, Inst*> roots;
    std::unordered_map<u32, Inst*> leaders;
    /// Reads of a word that another read of the same table and index already copies (a
    /// different opcode, flags or high address word): they share its dword.
    std::unordered_map<Inst*, std::vector<Inst*>> aliases;
    u16 next_dword = NumUserDataRegs;

    // The description of the walker being built.
    WalkerInputs inputs;
    std::unordered_map<const Inst*, u32> read_ops;
    std::unordered_map<const Inst*, u32> value_ops;
    std::unordered_map<u32, u32> user_data_ops;
    std::unordered_map<u32, u32> immediate_ops;
    std::vector<Inst*> emitted;

    /// The leader of the number of `inst`; `inst` becomes it when the number is new.
    Inst* Leader(Inst* inst) {
        const u32 number = gvn.GetValueNumber(Value{inst});
        return leaders.emplace(number, inst).first->second;
    }

    u32 AddOp(WalkerOp::Code code, std::initializer_list<u32> args, u32 value = 0, u16 slot = 0) {
        WalkerOp op;
        op.code = code;
        op.slot = slot;
        op.value = value;
        u32 i = 0;
        for (const u32 arg : args) {
            op.args[i++] = arg;
        }
        inputs.ops.push_back(op);
        return static_cast<u32>(inputs.ops.size() - 1);
    }
    u32 UserDataOp(u32 reg) {
        const auto [it, added] = user_data_ops.emplace(reg, 0);
        if (added) {
            it->second = AddOp(WalkerOp::UserData, {}, reg);
        }
        return it->second;
    }
    u32 ImmediateOp(u32 value) {
        const auto [it, added] = immediate_ops.emplace(value, 0);
        if (added) {
            it->second = AddOp(WalkerOp::Immediate, {}, value);
        }
        return it->second;
    }
};

/// A base address built as (table low + byte offset, table high + carry): the byte offset
/// moves into the dword index of every read through that address, and the address becomes
/// the table's own.
void SimplifyReadConstAddressAdd(Inst* read) {
    Inst* const base = InstOf(read->Arg(0), Opcode::CompositeConstructU32x2);
    if (base == nullptr) {
        return;
    }
    Inst* const lo = InstOf(base->Arg(0), Opcode::IAdd32);
    Inst* const hi = InstOf(base->Arg(1), Opcode::IAdd32);
    if (lo == nullptr || hi == nullptr) {
        return;
    }
    int word_arg = -1;
    for (int i = 0; i < 2 && word_arg < 0; ++i) {
        const Inst* const word = lo->Arg(i).TryInstRecursive();
        if (word != nullptr && IsSharpSource(word->GetOpcode())) {
            word_arg = i;
        }
    }
    const Inst* const carry = InstOf(hi->Arg(1), Opcode::SelectU32);
    if (word_arg < 0 || carry == nullptr || !IsImm(carry->Arg(1), 1) || !IsImm(carry->Arg(2), 0)) {
        return;
    }
    // Only reads may use the address: anything else would see the address change.
    for (const Use& use : base->Uses()) {
        if (use.User()->GetOpcode() != Opcode::ReadConst || use.Operand() != 0) {
            return;
        }
    }
    const Value byte_offset = lo->Arg(1 - word_arg);
    base->SetArg(0, lo->Arg(word_arg));
    base->SetArg(1, hi->Arg(0));
    std::vector<Inst*> users;
    for (const Use& use : base->Uses()) {
        users.push_back(use.User());
    }
    for (Inst* const user : users) {
        IREmitter ir{*user};
        const Value old_offset = user->Arg(1);
        Value dwords;
        if (byte_offset.IsImmediate()) {
            dwords = Value{byte_offset.RawU32() >> 2};
        } else {
            dwords = ir.ShiftRightLogical(U32{byte_offset}, ir.Imm32(2u));
        }
        if (old_offset.IsImmediate() && dwords.IsImmediate()) {
            user->SetArg(1, Value{old_offset.RawU32() + dwords.RawU32()});
        } else {
            user->SetArg(1, ir.IAdd(U32{old_offset}, U32{dwords}));
        }
    }
}

/// The walker operation for the index expression `value`; nullopt (logged) when the walker
/// cannot evaluate it.
std::optional<u32> ComputeOffset(PassInfo& pass, const Value& value, u32 depth) {
    if (value.IsImmediate()) {
        return pass.ImmediateOp(value.RawU32());
    }
    Inst* const inst = value.Inst();
    const Opcode op = inst->GetOpcode();
    if (IsRead(op)) {
        Inst* const leader = pass.Leader(inst);
        if (GetFlatbufOffset(leader) == 0) {
            return std::nullopt; // not copied (yet)
        }
        return pass.read_ops.at(leader);
    }
    if (op == Opcode::GetUserData) {
        const u32 reg = static_cast<u32>(inst->Arg(0).ScalarReg());
        if (reg >= NumUserDataRegs) {
            return std::nullopt;
        }
        return pass.UserDataOp(reg);
    }
    if (!IsOffsetOperation(op)) {
        LOG_ERROR("Render.Recompiler", "Unexpected instruction for offset computation, {}", op);
        return std::nullopt;
    }
    if (const auto it = pass.value_ops.find(inst); it != pass.value_ops.end()) {
        return it->second;
    }
    if (depth >= MaxOffsetDepth) {
        LOG_ERROR("Render.Recompiler", "Offset computation nested too deeply for the walker");
        return std::nullopt;
    }
    u32 args[3]{};
    const size_t count = inst->NumArgs();
    for (size_t i = 0; i < count && i < 3; ++i) {
        const std::optional<u32> arg = ComputeOffset(pass, inst->Arg(i), depth + 1);
        if (!arg) {
            return std::nullopt;
        }
        args[i] = *arg;
    }
    WalkerOp walker_op;
    walker_op.code = OpCode(op);
    std::copy(std::begin(args), std::end(args), std::begin(walker_op.args));
    pass.inputs.ops.push_back(walker_op);
    const u32 index = static_cast<u32>(pass.inputs.ops.size() - 1);
    pass.value_ops.emplace(inst, index);
    return index;
}

/// Copies the reads of the table that `pointer` addresses, then the tables they point to.
void VisitPointer(const Value& base, Inst* pointer, PassInfo& pass, u32 table_op, u32 depth) {
    if (IsRead(pointer->GetOpcode()) && GetFlatbufOffset(pointer) == 0) {
        return;
    }
    const auto it = pass.uses_by_pointer.find(pointer);
    if (it == pass.uses_by_pointer.end()) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nSRT pointer without reads");
    }
    if (depth > MaxTableDepth) {
        LOG_ERROR("Render.Recompiler", "SRT tables nested too deeply; deeper reads stay in memory");
        return;
    }
    const OffsetMap& reads = it->second;
    for (const auto& [offset, read] : reads) {
        if (pass.next_dword == 0xFFFF) {
            LOG_ERROR("Render.Recompiler", "Flat buffer full; further reads stay in memory");
            break;
        }
        const std::optional<u32> index = ComputeOffset(pass, offset, 0);
        if (!index) {
            LOG_ERROR("Render.Recompiler", "Failed to compute offset for SRT walker");
            continue;
        }
        const WalkerOp::Code code = read->GetOpcode() == Opcode::ReadConst
                                        ? WalkerOp::ReadConst
                                        : WalkerOp::ReadConstBuffer;
        const u32 read_op = pass.AddOp(code, {table_op, *index});
        pass.AddOp(WalkerOp::Store, {read_op}, 0, pass.next_dword);
        const auto copy = [&](Inst* inst) {
            SetFlatbufOffset(inst, pass.next_dword);
            pass.read_ops[inst] = read_op;
            pass.emitted.push_back(inst);
        };
        copy(read);
        if (const auto alias = pass.aliases.find(read); alias != pass.aliases.end()) {
            std::ranges::for_each(alias->second, copy);
        }
        ++pass.next_dword;
    }
    for (const auto& [offset, read] : reads) {
        if (GetFlatbufOffset(read) == 0) {
            continue;
        }
        const u32 read_op = pass.read_ops.at(read);
        if (pass.uses_by_pointer.contains(read)) {
            VisitPointer(offset, read, pass, read_op, depth + 1);
        }
        if (const auto alias = pass.aliases.find(read); alias != pass.aliases.end()) {
            for (Inst* const other : alias->second) {
                if (pass.uses_by_pointer.contains(other)) {
                    VisitPointer(offset, other, pass, read_op, depth + 1);
                }
            }
        }
    }
}

/// The reads in reverse post order, each followed by the constant-buffer reads its index
/// depends on.
std::vector<Inst*> CollectReads(Program& program) {
    std::vector<Inst*> reads;
    std::deque<Inst*> work;
    std::unordered_set<Inst*> seen;
    const auto push_offset = [&](const Value& offset) {
        if (Inst* const inst = offset.TryInstRecursive()) {
            work.push_back(inst);
        }
    };
    const auto collect = [&](Inst* read) {
        reads.push_back(read);
        push_offset(read->Arg(1));
        while (!work.empty()) {
            Inst* const inst = work.front();
            work.pop_front();
            if (IsOffsetOperation(inst->GetOpcode())) {
                for (size_t i = inst->NumArgs(); i-- > 0;) {
                    Inst* const arg = inst->Arg(i).TryInstRecursive();
                    if (arg != nullptr && seen.insert(arg).second) {
                        work.push_back(arg);
                    }
                }
            } else if (inst->GetOpcode() == Opcode::ReadConstBuffer &&
                       (inst->RawFlags() & SharpSourceFlag) == 0) {
                reads.push_back(inst);
                Inst* const offset = inst->Arg(1).TryInstRecursive();
                if (offset != nullptr && seen.insert(offset).second) {
                    work.push_back(offset);
                }
            }
        }
    };
    for (auto block = program.post_order_blocks.rbegin(); block != program.post_order_blocks.rend();
         ++block) {
        for (Inst& inst : **block) {
            if (inst.GetOpcode() == Opcode::ReadConst) {
                SimplifyReadConstAddressAdd(&inst);
                collect(&inst);
            } else if (inst.GetOpcode() == Opcode::ReadConstBuffer &&
                       (inst.RawFlags() & SharpSourceFlag) != 0) {
                collect(&inst);
            }
        }
    }
    return reads;
}

/// Groups the leading reads under the pointer of their table.
void GroupReads(PassInfo& pass, const std::vector<Inst*>& reads, const InstPositions& positions) {
    for (Inst* const read : reads) {
        if (pass.Leader(read) != read) {
            continue;
        }
        // The address is the composite of the base's first two words (a 64-bit address, or the
        // first two words of a buffer descriptor).
        const Inst* const base = read->Arg(0).TryInstRecursive();
        const Opcode base_op = read->GetOpcode() == Opcode::ReadConst
                                   ? Opcode::CompositeConstructU32x2
                                   : Opcode::CompositeConstructU32x4;
        if (base == nullptr || base->GetOpcode() != base_op) {
            continue;
        }
        Inst* const lo = base->Arg(0).TryInstRecursive();
        const Inst* const hi = base->Arg(1).TryInstRecursive();
        // A low word that is not itself read from the user data or a table (a lane read, a
        // computed address) leaves the read in memory.
        if (lo == nullptr || hi == nullptr || !IsSharpSource(lo->GetOpcode()) ||
            !IsSharpSource(hi->GetOpcode())) {
            continue;
        }
        Inst* const pointer = pass.Leader(lo);
        if (pointer->GetOpcode() == Opcode::GetUserData) {
            // The walker reads a root pointer as the user-data words r and r + 1.
            const u32 reg = static_cast<u32>(pointer->Arg(0).ScalarReg());
            if (reg + 1 >= NumUserDataRegs) {
                continue;
            }
            pass.roots.emplace(reg, pointer);
        }
        auto [it, added] =
            pass.uses_by_pointer.try_emplace(pointer, OffsetMap{OffsetLess{&positions}});
        // Another read of the same word (same table, same index) is copied once: the first
        // one copies it, and this one shares its dword (and, when it is a pointer, its table).
        const auto [entry, first] = it->second.try_emplace(read->Arg(1), read);
        if (!first && entry->second != read) {
            pass.aliases[entry->second].push_back(read);
        }
    }
}

void DumpWalker(const Info& info) {
    static const bool dump_shaders = EmulatorSettingsImpl::IsDumpShaders();
    if (!dump_shaders || info.srt_info.walker == nullptr) {
        return;
    }
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto name = fmt::format("{}_{:#018x}.srtprogram.txt",
                                  HwStageName(static_cast<u32>(info.stage)), info.pgm_hash);
    const auto* code = reinterpret_cast<const u8*>(info.srt_info.walker);
    const std::string text = DisassembleWalker(std::span<const u8>{code, info.srt_info.code_size},
                                               reinterpret_cast<u64>(code));
    if (FILE* file = std::fopen((folder / name).string().c_str(), "w")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

} // namespace

// ---- value numbering ---------------------------------------------------------------------------

std::size_t SrtGvnTable::VectorHash::operator()(const InstVector& vector) const {
    u32 h = 0;
    for (const u32 v : vector) {
        h = v ^ (h + 0x9E3779B9u + (v << 6) + (v >> 2));
    }
    return h;
}

u32 SrtGvnTable::GetValueNumber(const Value& value) {
    if (const auto it = value_numbers.find(value); it != value_numbers.end()) {
        return it->second;
    }
    if (!value.IsImmediate()) {
        return ComputeInstValueNumber(value.Inst());
    }
    const u32 number = next_number++;
    value_numbers.emplace(value, number);
    return number;
}

u32 SrtGvnTable::ComputeInstValueNumber(Inst* inst) {
    if (value_numbers.contains(Value{inst})) {
        SHADER_ASSERT_FAIL("Assertion Failed!");
    }
    u32 number;
    if (IsArgHashInst(inst)) {
        const auto [it, added] = inst_numbers.emplace(MakeInstVector(inst), next_number);
        if (added) {
            ++next_number;
        }
        number = it->second;
    } else {
        number = next_number++;
    }
    value_numbers.emplace(Value{inst}, number);
    return number;
}

bool SrtGvnTable::IsArgHashInst(const Inst* inst) {
    const Opcode op = inst->GetOpcode();
    const bool hashed =
        IsSharpSource(op) || op == Opcode::CompositeConstructU32x2 || IsOffsetOperation(op);
    if (hashed && inst->MayHaveSideEffects()) {
        SHADER_ASSERT_FAIL("Assertion Failed!");
    }
    return hashed;
}

SrtGvnTable::InstVector SrtGvnTable::MakeInstVector(Inst* inst) {
    InstVector vector;
    const size_t count = inst->NumArgs();
    vector.reserve(count + 2);
    vector.push_back(static_cast<u32>(inst->GetOpcode()));
    vector.push_back(static_cast<u32>(inst->RawFlags()));
    for (size_t i = 0; i < count; ++i) {
        vector.push_back(GetValueNumber(inst->Arg(i)));
    }
    return vector;
}

// ---- flat-buffer slots -------------------------------------------------------------------------

void SetFlatbufOffset(Inst* inst, u16 offset) {
    const u64 flags = inst->RawFlags();
    switch (inst->GetOpcode()) {
    case Opcode::ReadConst:
        inst->SetRawFlags((flags & ~u64{0xFFFF}) | offset);
        return;
    case Opcode::ReadConstBuffer:
        inst->SetRawFlags((flags & ~(u64{0xFFFF} << 48)) | (u64{offset} << 48));
        return;
    default:
        SHADER_UNREACHABLE("Unreachable code!\nInstruction not supported");
    }
}

u16 GetFlatbufOffset(const Inst* inst) {
    switch (inst->GetOpcode()) {
    case Opcode::ReadConst:
        return static_cast<u16>(inst->RawFlags() & 0xFFFF);
    case Opcode::ReadConstBuffer:
        return static_cast<u16>(inst->RawFlags() >> 48);
    default:
        SHADER_UNREACHABLE("Unreachable code!\nInstruction not supported");
    }
}

// ---- the pass ----------------------------------------------------------------------------------

void FlattenExtendedUserdataPass(Program& program) {
    Info& info = program.info;
    // Every read comes from a ReadConst or ReadConstBuffer: without them there is none to find.
    const std::vector<Inst*> reads =
        IR::MayContainAny(program, {Opcode::ReadConst, Opcode::ReadConstBuffer})
            ? CollectReads(program)
            : std::vector<Inst*>{};

    InstPositions positions;
    if (!reads.empty()) {
        size_t count = 0;
        for (const Block* const block : program.blocks) {
            count += block->size();
        }
        positions.reserve(count);
        for (const Block* const block : program.blocks) {
            u32 position = 0;
            for (const Inst& inst : *block) {
                positions.emplace(&inst, position++);
            }
        }
    }

    PassInfo pass;
    GroupReads(pass, reads, positions);

    if (!pass.roots.empty()) {
        if (info.srt_info.flat_buf_size != NumUserDataRegs) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nflat_buf_size == NumUserDataRegs");
        }
        for (const auto& [reg, root] : pass.roots) {
            VisitPointer(Value{static_cast<u32>(reg)}, root, pass, pass.UserDataOp(reg), 0);
        }
    }
    if (!pass.emitted.empty()) {
        WalkerInputs& inputs = pass.inputs;
        const u32 copied = pass.next_dword;
        inputs.flat_dwords = copied;
        inputs.dma_mask_dword = 0;
        if (VtWalkerPatch::DmaTables()) {
            inputs.dma_mask_dword = copied;
            inputs.flat_dwords = copied + (copied + 31) / 32;
        }
        if (GenerateWalker(inputs, info.srt_info)) {
            info.walker_inputs = std::move(inputs);
            DumpWalker(info);
        } else {
            // Without a walker, every read stays a memory read.
            LOG_ERROR("Render.Recompiler",
                      "No SRT walker for shader {:#018x}; {} reads stay "
                      "in memory",
                      info.pgm_hash, pass.emitted.size());
            for (Inst* const read : pass.emitted) {
                SetFlatbufOffset(read, 0);
            }
        }
    }

    // Equal reads share their leader's dword.
    for (Inst* const read : reads) {
        const auto it = pass.leaders.find(pass.gvn.GetValueNumber(Value{read}));
        if (it == pass.leaders.end()) {
            SHADER_ASSERT_FAIL("Assertion Failed!");
        }
        SetFlatbufOffset(read, GetFlatbufOffset(it->second));
    }

    if (flat_buf_override) {
        flat_buf_override.function(info, flat_buf_override.context);
    } else {
        info.RefreshFlatBuf();
    }
}

} // namespace Shader::Optimization
