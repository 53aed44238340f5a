/*
 * Interprets the shader recompiler's IR program directly, so a test can compare the observable
 * results of two runs. A Machine walks either the block graph or the structured syntax list and
 * keeps each instruction's result in a map. It sends buffer, shared-memory, lane and image
 * instructions to helpers that read and write a Store, and calls caller hooks for images,
 * formatted buffer accesses and optionally lane operations. Evaluate runs one Machine with its own
 * Store; EvaluateWorkgroup runs one Machine per invocation on threads sharing a Store, with a
 * Workgroup scheduler letting one run at a time and joining barriers and cross-lane exchanges.
 * CompareObservable reports the first difference between two results.
 */
#include "ir_eval.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "ir_eval_numeric.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/value.h"

namespace Kv8Test {

namespace {

using namespace Shader::IR;
using Shader::BufferType;

/// The user data and flat buffer that the evaluator hands to `GetSharp`.
struct SharpSource {
    std::span<const u32> user_data;
    std::span<const u32> flat_buf;
    // Passes both spans and 0 as the third member, giving GetSharp the source it reads a buffer
    // descriptor from.
    [[nodiscard]] Shader::UserDataSource GetUserDataSource() const {
        return {user_data, flat_buf, 0};
    }
};

// Register, attribute and patch operands become their enumeration numbers, so instructions can
// treat them as plain integers; any kind not listed yields a default EvalValue.
EvalValue FromImmediate(const Value& value) {
    switch (value.Kind()) {
    case Type::U1:
        return EvalValue::U1(value.U1());
    case Type::U8:
        return EvalValue::U8(value.U8());
    case Type::U16:
        return EvalValue::U16(value.U16());
    case Type::U32:
        return EvalValue::U32(value.U32());
    case Type::U64:
        return EvalValue::U64(value.U64());
    case Type::F16:
        return EvalValue::F16Bits(value.F16Bits());
    case Type::F32:
        return EvalValue::F32(value.F32());
    case Type::F64:
        return EvalValue::F64(value.F64());
    case Type::ScalarReg:
        return EvalValue::U32(static_cast<u32>(value.ScalarReg()));
    case Type::VectorReg:
        return EvalValue::U32(static_cast<u32>(value.VectorReg()));
    case Type::Attribute:
        return EvalValue::U64(static_cast<u64>(value.Attribute()));
    case Type::Patch:
        return EvalValue::U64(static_cast<u64>(value.Patch()));
    case Type::VirtualReg:
        return EvalValue::U32(value.VirtualReg().index);
    default:
        return EvalValue{};
    }
}

// These range checks depend on the Opcode enumeration listing each family contiguously; an opcode
// added outside a range is not classified and falls through to the pure evaluator in Execute.
bool IsBufferLoad(Opcode op) {
    return op >= Opcode::LoadBufferU8 && op <= Opcode::LoadBufferFormatF32;
}
bool IsBufferStore(Opcode op) {
    return op >= Opcode::StoreBufferU8 && op <= Opcode::StoreBufferFormatF32;
}
bool IsBufferAtomic(Opcode op) {
    return op >= Opcode::BufferAtomicIAdd32 && op <= Opcode::BufferAtomicFCmpSwap32;
}
// The range starts at ImageHandle but excludes it, because Execute evaluates ImageHandle itself by
// packing its operands rather than calling the image hook.
bool IsImageOp(Opcode op) {
    return op >= Opcode::ImageHandle && op <= Opcode::ImageAtomicCmpSwap32 &&
           op != Opcode::ImageHandle;
}
// Every opcode from LaneId through GroupAny counts as a lane operation; Execute also sends
// MaskedBitCount32 the same way.
bool IsLaneOp(Opcode op) {
    return op >= Opcode::LaneId && op <= Opcode::GroupAny;
}
/// Lane operations that read other lanes' values (a workgroup run exchanges them).
bool IsExchange(Opcode op) {
    switch (op) {
    case Opcode::QuadBroadcast:
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::Ballot:
    case Opcode::GroupAny:
        return true;
    default:
        return false;
    }
}

/// Bytes moved by a buffer access of this opcode (the value type's size).
u32 AccessSize(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return 1;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return 2;
    case Opcode::LoadBufferU32x2:
    case Opcode::LoadBufferF32x2:
    case Opcode::StoreBufferU32x2:
    case Opcode::StoreBufferF32x2:
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return 8;
    case Opcode::LoadBufferU32x3:
    case Opcode::LoadBufferF32x3:
    case Opcode::StoreBufferU32x3:
    case Opcode::StoreBufferF32x3:
        return 12;
    case Opcode::LoadBufferU32x4:
    case Opcode::LoadBufferF32x4:
    case Opcode::StoreBufferU32x4:
    case Opcode::StoreBufferF32x4:
        return 16;
    default:
        return 4;
    }
}

/// Units of the address operand of a patched buffer instruction.
u32 PatchedUnit(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return 1;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return 2;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return 8;
    default:
        return 4;
    }
}

// Address unit used for formatted accesses through a slot, selected by data format number: 4 for
// the listed 32-bit and packed formats, 2 for the two listed 16-bit ones, and 1 for anything else.
u32 FormattedUnit(u32 dfmt) {
    switch (dfmt) {
    case 4:  // 32
    case 5:  // 16_16
    case 6:  // 10_11_11
    case 7:  // 11_11_10
    case 8:  // 10_10_10_2
    case 9:  // 2_10_10_10
    case 10: // 8_8_8_8
    case 11: // 32_32
    case 12: // 16_16_16_16
    case 13: // 32_32_32
    case 14: // 32_32_32_32
        return 4;
    case 2: // 16
    case 3: // 8_8
        return 2;
    default:
        return 1;
    }
}

/// Memory an invocation reads and writes; one per evaluation, or shared by a workgroup.
struct Store {
    // Guest regions addressed by absolute address; GuestRef takes the first region that holds a
    // whole access.
    std::vector<GuestRegion> memory;
    // Storage the test supplies per buffer slot; a slot listed here overrides the slot's declared
    // buffer type in BufferRef.
    std::map<u32, std::vector<u8>> slot_buffers;
    std::vector<u8> lds;
    std::vector<u8> gds;
    // Backing for slots whose buffer type is SharedMemory.
    std::vector<u8> spill;

    // Copies the caller's memory and slot buffers and zero-fills lds, gds and spill to the sizes
    // in the inputs, so every run starts from the same contents.
    void Init(const EvalInputs& in) {
        memory = in.memory;
        slot_buffers = in.slot_buffers;
        lds.assign(in.lds_size, 0);
        gds.assign(in.gds_size, 0);
        spill.assign(in.spill_size, 0);
    }
};

class Workgroup;

// Evaluates one invocation. Instruction results live in `values`, keyed by instruction, and
// reading a result not yet set fails the run; registers, outputs, events and counters accumulate
// in `r`, which Run returns.
class Machine {
public:
    // Registers start from the inputs. Without `shared_`, the machine copies the inputs into its
    // own Store; with it, memory accesses go to the workgroup's Store, which Run leaves in place.
    Machine(const Program& program_, const EvalInputs& in_, const EvalHooks& hooks_,
            Store* shared_ = nullptr, Workgroup* group_ = nullptr, u32 invocation_ = 0)
        : program{program_}, in{in_}, hooks{hooks_}, group{group_}, invocation{invocation_} {
        r.sgpr = in.sgpr;
        r.vgpr = in.vgpr;
        r.scc = in.scc;
        r.exec = in.exec;
        r.vcc_lo = in.vcc_lo;
        r.vcc_hi = in.vcc_hi;
        r.m0 = in.m0;
        if (shared_ != nullptr) {
            store = shared_;
        } else {
            own.Init(in);
            store = &own;
        }
        // The flat buffer and clip planes are copied into byte vectors so BufferRef can
        // bounds-check and index them like any other storage.
        flat_bytes.resize(in.flat_buf.size() * 4);
        if (!in.flat_buf.empty()) {
            std::memcpy(flat_bytes.data(), in.flat_buf.data(), flat_bytes.size());
        }
        clip_bytes.resize(in.clip_planes.size() * 4);
        if (!in.clip_planes.empty()) {
            std::memcpy(clip_bytes.data(), in.clip_planes.data(), clip_bytes.size());
        }
        memtime = in.memtime;
    }

    // An empty syntax list selects the block-graph walk. Only a machine with its own Store moves
    // memory into the result; in workgroup mode EvaluateWorkgroup collects the shared Store after
    // all threads finish.
    EvalResult Run() {
        if (program.syntax_list.empty()) {
            RunGraph();
        } else {
            RunStructured();
        }
        if (store == &own) {
            r.memory = std::move(own.memory);
            r.slot_buffers = std::move(own.slot_buffers);
            r.lds = std::move(own.lds);
            r.gds = std::move(own.gds);
            r.spill = std::move(own.spill);
        }
        return std::move(r);
    }

private:
    // ---- control flow ---------------------------------------------------------------------

    void RunGraph() {
        // Starts at the first block in program order or, when that list is empty, at the last
        // post-order block, which is the entry block of a post-order walk.
        Block* block =
            !program.blocks.empty()
                ? program.blocks.front()
                : (program.post_order_blocks.empty() ? nullptr : program.post_order_blocks.back());
        Block* pred = nullptr;
        while (block != nullptr) {
            if (!RunBlock(*block, pred)) {
                return;
            }
            const auto& succ = block->ImmSuccessors();
            // One successor is an unconditional jump; two form a conditional branch taking the
            // first when the condition is true; none leaves `next` null and ends the walk.
            Block* next = nullptr;
            if (succ.size() == 1) {
                next = succ[0];
            } else if (succ.size() == 2) {
                if (block->Cond().IsEmpty()) {
                    return Fail("block with two successors has no condition");
                }
                // A failed Get has already set the error status, so the walk just stops.
                const auto cond = Get(block->Cond());
                if (!cond) {
                    return;
                }
                next = cond->AsU1() ? succ[0] : succ[1];
            } else if (succ.size() > 2) {
                return Fail("block with more than two successors");
            }
            pred = block;
            block = next;
        }
    }

    // After each block, the syntax node right after it decides where control goes, so every block
    // must appear once and be followed by a node. `node_of` maps each block to its list position
    // for that lookup.
    void RunStructured() {
        const auto& list = program.syntax_list;
        std::unordered_map<const Block*, size_t> node_of;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].type == AbstractSyntaxNode::Type::Block) {
                if (!node_of.emplace(list[i].data.block, i).second) {
                    return Fail("block appears twice in the syntax list");
                }
            }
        }
        // A list starting with anything but a block cannot be entered; an empty list never gets
        // here because Run takes the graph path for it.
        if (list.front().type != AbstractSyntaxNode::Type::Block) {
            return Fail("syntax list does not start with a block");
        }
        Block* block = list.front().data.block;
        Block* pred = nullptr;
        for (;;) {
            if (!RunBlock(*block, pred)) {
                return;
            }
            // `at` cannot throw here: the first block comes from the list and every later one
            // passed the contains check below.
            const size_t index = node_of.at(block);
            if (index + 1 >= list.size()) {
                return Fail("control falls off the end of the syntax list");
            }
            const AbstractSyntaxNode& next = list[index + 1];
            Block* target = nullptr;
            // Reads a branch condition; nullopt means Get has already failed the run.
            const auto cond = [&](const U1& value) -> std::optional<bool> {
                const auto v = Get(value);
                if (!v) {
                    return std::nullopt;
                }
                return v->AsU1();
            };
            // If enters its body when true, else its merge; Repeat goes back to the loop header
            // when true, else to the merge; Break leaves for the merge when true and otherwise
            // continues at `skip`; Loop and EndIf always go to body and merge.
            switch (next.type) {
            case AbstractSyntaxNode::Type::Block:
                target = next.data.block;
                break;
            case AbstractSyntaxNode::Type::If: {
                const auto c = cond(next.data.if_node.cond);
                if (!c) {
                    return;
                }
                target = *c ? next.data.if_node.body : next.data.if_node.merge;
                break;
            }
            case AbstractSyntaxNode::Type::EndIf:
                target = next.data.end_if.merge;
                break;
            case AbstractSyntaxNode::Type::Loop:
                target = next.data.loop.body;
                break;
            case AbstractSyntaxNode::Type::Repeat: {
                const auto c = cond(next.data.repeat.cond);
                if (!c) {
                    return;
                }
                target = *c ? next.data.repeat.loop_header : next.data.repeat.merge;
                break;
            }
            case AbstractSyntaxNode::Type::Break: {
                const auto c = cond(next.data.break_node.cond);
                if (!c) {
                    return;
                }
                target = *c ? next.data.break_node.merge : next.data.break_node.skip;
                break;
            }
            // Return ends the walk without changing the status.
            case AbstractSyntaxNode::Type::Return:
                return;
            case AbstractSyntaxNode::Type::Unreachable:
                return Fail("control reached an Unreachable node");
            }
            // Every target must itself have a Block node, which also keeps the next round's
            // node_of lookup valid.
            if (!node_of.contains(target)) {
                return Fail("branch to a block without a Block node");
            }
            pred = block;
            block = target;
        }
    }

    /// Runs a block entered from `pred`; false when the evaluation ends inside it.
    bool RunBlock(Block& block, Block* pred) {
        // Only the first 4096 blocks entered are traced, so long loops cannot grow the trace
        // without bound.
        if (r.trace.size() < 4096) {
            r.trace.push_back(&block);
        }
        // Entering a block costs one step and each non-phi instruction costs one more: with
        // step_limit 10, entering a block and running nine instructions uses all ten, and the next
        // step stops the run with StepLimit.
        if (++r.steps > in.step_limit) {
            r.status = EvalResult::Status::StepLimit;
            return false;
        }
        // Phis read their operands on entry, all at once.
        std::vector<std::pair<const Inst*, EvalValue>> phi_values;
        // Phis must lead the block; a phi seen after any other instruction fails the run.
        bool past_phis = false;
        for (const Inst& inst : block) {
            if (inst.GetOpcode() != Opcode::Phi) {
                past_phis = true;
                continue;
            }
            if (past_phis) {
                Fail("phi after a non-phi instruction");
                return false;
            }
            if (pred == nullptr) {
                // Entering the first block: a phi there (a shader that loops back to its start)
                // stands for the value the shader starts with, which is undefined.
                phi_values.emplace_back(&inst, EvalValue{});
                continue;
            }
            // The operand is chosen by the predecessor: a phi with arms from blocks A and B takes
            // B's value when control came from B.
            bool found = false;
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                if (inst.PhiBlock(i) != pred) {
                    continue;
                }
                const auto v = Get(inst.Arg(i));
                if (!v) {
                    return false;
                }
                phi_values.emplace_back(&inst, *v);
                found = true;
                break;
            }
            if (!found) {
                Fail("phi has no operand for the block control came from");
                return false;
            }
        }
        // Results are stored only after every phi has read its operand, so a phi using another phi
        // of the same block sees the value from the previous pass, as simultaneous assignment
        // requires.
        for (auto& [inst, value] : phi_values) {
            EvalValue v = value;
            // The phi's own type replaces the operand's, so an undefined entry value still carries
            // the right type.
            v.type = inst->Type();
            values[inst] = v;
        }
        for (const Inst& inst : block) {
            if (inst.GetOpcode() == Opcode::Phi) {
                continue;
            }
            if (++r.steps > in.step_limit) {
                r.status = EvalResult::Status::StepLimit;
                return false;
            }
            if (!Execute(inst)) {
                return false;
            }
        }
        return true;
    }

    // ---- values ---------------------------------------------------------------------------

    void Fail(std::string message) {
        if (r.status != EvalResult::Status::Error) {
            r.status = EvalResult::Status::Error;
            r.error = std::move(message);
        }
    }

    // Immediates convert directly; an instruction's result must already be in `values`, so a use
    // ahead of its definition along the path taken fails the run.
    std::optional<EvalValue> Get(const Value& value) {
        if (value.IsImmediate()) {
            return FromImmediate(value);
        }
        const Inst* inst = value.Inst();
        const auto it = values.find(inst);
        if (it == values.end()) {
            Fail(fmt::format("use of {} before it was evaluated", NameOf(inst->GetOpcode())));
            return std::nullopt;
        }
        return it->second;
    }

    // Takes the instruction's declared type, except for Opaque instructions, which keep the type
    // the computed value carries.
    void Set(const Inst& inst, EvalValue value) {
        value.type = inst.Type() == Type::Opaque ? value.type : inst.Type();
        values[&inst] = value;
    }

    // Records an observable side effect with its opcode and payload words, in execution order.
    void Event(const Inst& inst, std::vector<u32> words) {
        r.events.push_back(EvalEvent{inst.GetOpcode(), std::move(words), {}});
    }

    // ---- memory ---------------------------------------------------------------------------

    struct Ref {
        std::vector<u8>* bytes{};
        u64 offset{};
        u32 tag{}; ///< handle word recorded in events
    };

    // Finds the first region holding all `size` bytes; an access past every region or straddling
    // two regions gives nullopt. The tag is the low 32 bits of the address.
    std::optional<Ref> GuestRef(u64 address, u32 size) {
        for (GuestRegion& region : store->memory) {
            if (address >= region.base && address + size <= region.base + region.bytes.size()) {
                return Ref{&region.bytes, address - region.base, static_cast<u32>(address)};
            }
        }
        return std::nullopt;
    }

    // Bounds-checks an access against a local byte vector; the tag names the slot.
    std::optional<Ref> StorageRef(std::vector<u8>& bytes, u64 offset, u32 size, u32 tag) {
        if (offset + size <= bytes.size()) {
            return Ref{&bytes, offset, tag};
        }
        return std::nullopt;
    }

    /// Where a buffer access goes. `error` is set when the evaluation must stop; a nullopt
    /// without an error is an out-of-range access.
    std::optional<Ref> BufferRef(const Inst& inst, const EvalValue& handle,
                                 const EvalValue& address, u32 size, bool& error,
                                 u32* out_dfmt = nullptr, u32* out_nfmt = nullptr) {
        // Two handle forms exist: a four-word buffer descriptor decoded here, or a slot index into
        // the shader info's buffer table.
        const Opcode op = inst.GetOpcode();
        const BufferInstInfo info{static_cast<u32>(inst.RawFlags())};
        // Descriptor path: the descriptor supplies base, stride, record count and swizzle
        // settings, while the instruction flags supply index and offset enables and the immediate
        // offset.
        if (handle.type == Type::U32x4) {
            const AmdGpu::Buffer vsharp =
                AmdGpu::Buffer::FromWords(handle.w[0], handle.w[1], handle.w[2], handle.w[3]);
            // The instruction's own data format takes precedence over the descriptor's whenever it
            // is non-zero.
            if (out_dfmt) {
                *out_dfmt = info.data_format != 0 ? info.data_format : vsharp.data_format;
                *out_nfmt = info.data_format != 0 ? info.number_format : vsharp.num_format;
            }
            u64 byte_address;
            bool in_range;
            // Constant-buffer reads address dwords: address 3 is byte 12, in range when 12 + size
            // fits within num_records bytes.
            if (op == Opcode::ReadConstBuffer) {
                byte_address = u64{address.w[0]} * 4;
                in_range = byte_address + size <= vsharp.num_records;
            } else {
                u32 index_in = 0, voffset = 0, soffset = 0;
                // A three-word address carries index, per-lane offset and scalar offset; a single
                // word holds only the per-lane offset.
                if (address.type == Type::U32x3) {
                    index_in = address.w[0];
                    voffset = address.w[1];
                    soffset = address.w[2];
                } else {
                    voffset = address.w[0];
                }
                u64 index = info.idx_en ? index_in : 0;
                // With add_tid_enable the lane id joins the index: index 2 in lane 5 becomes 7.
                if (vsharp.add_tid_enable) {
                    index += in.lane_id;
                }
                const u64 offset = u64{info.imm_offset} + soffset + (info.off_en ? voffset : 0);
                const u64 stride = vsharp.stride;
                // The swizzled layout interleaves index_stride records element by element. With
                // index_stride field 0 (8 records), element_size field 1 (4 bytes), stride 16,
                // index 9 and offset 6: (1*16 + 4)*8 + 1*4 + 2 = 166.
                if (vsharp.swizzle_enable) {
                    const u64 index_stride = 8u << vsharp.index_stride;
                    const u64 element_size = 2u << vsharp.element_size;
                    byte_address =
                        ((index / index_stride) * stride + (offset / element_size) * element_size) *
                            index_stride +
                        (index % index_stride) * element_size + offset % element_size;
                } else {
                    // Linear layout: index 3, stride 16 and offset 4 give byte 52.
                    byte_address = index * stride + offset;
                }
                // With stride 0, num_records bounds the bytes; otherwise it counts records and
                // only the index is checked, not the offset inside the record.
                in_range = stride == 0 ? byte_address + size <= vsharp.num_records
                                       : index < vsharp.num_records;
            }
            // Out-of-range accesses are counted and return nullopt without setting `error`, so
            // callers read zero into shared loads, skip the copy for buffer loads and drop stores
            // while still recording events.
            if (!in_range) {
                ++r.out_of_range;
                return std::nullopt;
            }
            // Even within the record count, the address must lie inside a supplied guest region.
            auto ref = GuestRef(vsharp.base_address + byte_address, size);
            if (!ref) {
                ++r.out_of_range;
            }
            return ref;
        }
        // Any handle type other than U32x4 or U32 cannot be resolved, so the run stops.
        if (handle.type != Type::U32) {
            error = true;
            Fail(fmt::format("{} with a handle of type {}", NameOf(op), NameOf(handle.type)));
            return std::nullopt;
        }
        // Slot path: the unit turns the address operand into bytes; for Guest slots the descriptor
        // is fetched from user data and the flat buffer through GetSharp, and other slots keep a
        // null descriptor.
        const u32 slot = handle.w[0];
        u32 unit = op == Opcode::ReadConstBuffer ? 4 : PatchedUnit(op);
        const Shader::Info& info_rec = program.info;
        const Shader::BufferResource* record =
            slot < info_rec.buffers.size() ? &info_rec.buffers[slot] : nullptr;
        AmdGpu::Buffer vsharp = AmdGpu::Buffer::Null();
        if (record != nullptr && record->buffer_type == BufferType::Guest) {
            const SharpSource src{in.user_data, in.flat_buf};
            vsharp = record->GetSharp(src);
        }
        // Formatted accesses also take the data format's unit: data format 5 has unit 4, so
        // address 3 gives byte 12.
        if (out_dfmt) {
            *out_dfmt = info.data_format != 0 ? info.data_format : vsharp.data_format;
            *out_nfmt = info.data_format != 0 ? info.number_format : vsharp.num_format;
            unit = FormattedUnit(*out_dfmt);
        }
        const u64 offset = u64{address.w[0]} * unit;
        // Storage the test supplied for the slot takes precedence over the slot's declared type
        // and needs no shader info record.
        if (const auto it = store->slot_buffers.find(slot); it != store->slot_buffers.end()) {
            auto ref = StorageRef(it->second, offset, size, slot);
            if (!ref) {
                ++r.out_of_range;
            }
            return ref;
        }
        if (record == nullptr) {
            error = true;
            Fail(fmt::format("{} names buffer slot {} that the shader info does not hold",
                             NameOf(op), slot));
            return std::nullopt;
        }
        std::optional<Ref> ref;
        // Each buffer type has its own backing: guest memory at the descriptor base, the machine's
        // flat-buffer and clip-plane copies, and the Store's gds and spill vectors; any other type
        // must be supplied through slot_buffers.
        switch (record->buffer_type) {
        case BufferType::Guest:
            ref = GuestRef(vsharp.base_address + offset, size);
            break;
        case BufferType::Flatbuf:
            ref = StorageRef(flat_bytes, offset, size, slot);
            break;
        case BufferType::GdsBuffer:
            ref = StorageRef(store->gds, offset, size, slot);
            break;
        case BufferType::SharedMemory:
            ref = StorageRef(store->spill, offset, size, slot);
            break;
        case BufferType::ClipPlanes:
            ref = StorageRef(clip_bytes, offset, size, slot);
            break;
        default:
            error = true;
            Fail(fmt::format("buffer slot {} of type {} needs storage in slot_buffers", slot,
                             static_cast<u32>(record->buffer_type)));
            return std::nullopt;
        }
        if (!ref) {
            ++r.out_of_range;
        }
        return ref;
    }

    // Callers pass only refs that were bounds-checked for at least `size` bytes.
    static void ReadBytes(const Ref& ref, void* dst, u32 size) {
        std::memcpy(dst, ref.bytes->data() + ref.offset, size);
    }
    static void WriteBytes(const Ref& ref, const void* src, u32 size) {
        std::memcpy(ref.bytes->data() + ref.offset, src, size);
    }

    // Flag bit 0 selects GDS over LDS. The address is rounded down to the access size, which must
    // be a power of two: a 4-byte access at 7 uses bytes 4..7. The tag keeps the unrounded
    // address.
    std::optional<Ref> SharedRef(const Inst& inst, u32 address, u32 size) {
        std::vector<u8>& mem = (inst.RawFlags() & 1) ? store->gds : store->lds;
        const u64 aligned = address & ~u64{size - 1};
        if (aligned + size > mem.size()) {
            ++r.out_of_range;
            return std::nullopt;
        }
        return Ref{&mem, aligned, address};
    }

    /// Applies an atomic operation to `old` and returns the new memory value.
    static u64 AtomicApply(Opcode op, u64 old, u64 value, u64 cmp) {
        // Float min and max reinterpret the low 32 bits as f32 and use fmin and fmax, so a NaN
        // operand yields the other operand.
        const auto fmin = [](u64 a, u64 b) {
            return u64{std::bit_cast<u32>(std::fmin(std::bit_cast<f32>(static_cast<u32>(a)),
                                                    std::bit_cast<f32>(static_cast<u32>(b))))};
        };
        const auto fmax = [](u64 a, u64 b) {
            return u64{std::bit_cast<u32>(std::fmax(std::bit_cast<f32>(static_cast<u32>(a)),
                                                    std::bit_cast<f32>(static_cast<u32>(b))))};
        };
        const auto s32v = [](u64 x) { return static_cast<s32>(static_cast<u32>(x)); };
        switch (op) {
        case Opcode::SharedAtomicIAdd32:
        case Opcode::BufferAtomicIAdd32:
        case Opcode::ImageAtomicIAdd32:
            // The 32-bit variants truncate, so 0xFFFFFFFF + 1 wraps to 0 instead of carrying into
            // bit 32.
            return static_cast<u32>(old + value);
        case Opcode::SharedAtomicIAdd64:
        case Opcode::BufferAtomicIAdd64:
            return old + value;
        case Opcode::SharedAtomicISub32:
        case Opcode::BufferAtomicISub32:
            return static_cast<u32>(old - value);
        case Opcode::SharedAtomicISub64:
            return old - value;
        case Opcode::SharedAtomicSMin32:
        case Opcode::BufferAtomicSMin32:
        case Opcode::ImageAtomicSMin32:
            // The signed 32-bit compare reinterprets the low word, so 0xFFFFFFFF (-1) is less than
            // 1.
            return static_cast<u32>(std::min(s32v(old), s32v(value)));
        case Opcode::SharedAtomicSMin64:
        case Opcode::BufferAtomicSMin64:
            return static_cast<u64>(std::min(static_cast<s64>(old), static_cast<s64>(value)));
        case Opcode::SharedAtomicUMin32:
        case Opcode::BufferAtomicUMin32:
        case Opcode::ImageAtomicUMin32:
        case Opcode::SharedAtomicUMin64:
        case Opcode::BufferAtomicUMin64:
            return std::min(old, value);
        case Opcode::SharedAtomicSMax32:
        case Opcode::BufferAtomicSMax32:
        case Opcode::ImageAtomicSMax32:
            return static_cast<u32>(std::max(s32v(old), s32v(value)));
        case Opcode::SharedAtomicSMax64:
        case Opcode::BufferAtomicSMax64:
            return static_cast<u64>(std::max(static_cast<s64>(old), static_cast<s64>(value)));
        case Opcode::SharedAtomicUMax32:
        case Opcode::BufferAtomicUMax32:
        case Opcode::ImageAtomicUMax32:
        case Opcode::SharedAtomicUMax64:
        case Opcode::BufferAtomicUMax64:
            return std::max(old, value);
        case Opcode::SharedAtomicInc32:
        case Opcode::BufferAtomicInc32:
            // Inc and Dec ignore `value` and step by one.
            return static_cast<u32>(old + 1);
        case Opcode::SharedAtomicInc64:
            return old + 1;
        case Opcode::SharedAtomicDec32:
        case Opcode::BufferAtomicDec32:
            return static_cast<u32>(old - 1);
        case Opcode::SharedAtomicDec64:
            return old - 1;
        case Opcode::SharedAtomicAnd32:
        case Opcode::SharedAtomicAnd64:
        case Opcode::BufferAtomicAnd32:
        case Opcode::ImageAtomicAnd32:
            return old & value;
        case Opcode::SharedAtomicOr32:
        case Opcode::SharedAtomicOr64:
        case Opcode::BufferAtomicOr32:
        case Opcode::ImageAtomicOr32:
            return old | value;
        case Opcode::SharedAtomicXor32:
        case Opcode::SharedAtomicXor64:
        case Opcode::BufferAtomicXor32:
        case Opcode::ImageAtomicXor32:
            return old ^ value;
        case Opcode::BufferAtomicSwap32:
        case Opcode::ImageAtomicExchange32:
            return value;
        case Opcode::SharedAtomicCmpSwap32:
        case Opcode::SharedAtomicCmpSwap64:
        case Opcode::BufferAtomicCmpSwap32:
        case Opcode::BufferAtomicFCmpSwap32:
        case Opcode::ImageAtomicCmpSwap32:
            // Compare-and-swap writes `value` only when the old contents equal `cmp`; otherwise
            // memory keeps its value.
            return old == cmp ? value : old;
        case Opcode::BufferAtomicFMin32:
        case Opcode::ImageAtomicFMin32:
            return fmin(old, value);
        case Opcode::BufferAtomicFMax32:
        case Opcode::ImageAtomicFMax32:
            return fmax(old, value);
        // Unlisted opcodes leave memory unchanged.
        default:
            return old;
        }
    }

    // Decides both the access width (8 or 4 bytes) and how many operand words are read.
    static bool Is64BitAtomic(Opcode op) {
        switch (op) {
        case Opcode::SharedAtomicIAdd64:
        case Opcode::SharedAtomicISub64:
        case Opcode::SharedAtomicSMin64:
        case Opcode::SharedAtomicUMin64:
        case Opcode::SharedAtomicSMax64:
        case Opcode::SharedAtomicUMax64:
        case Opcode::SharedAtomicInc64:
        case Opcode::SharedAtomicDec64:
        case Opcode::SharedAtomicAnd64:
        case Opcode::SharedAtomicOr64:
        case Opcode::SharedAtomicXor64:
        case Opcode::SharedAtomicCmpSwap64:
        case Opcode::BufferAtomicIAdd64:
        case Opcode::BufferAtomicSMin64:
        case Opcode::BufferAtomicUMin64:
        case Opcode::BufferAtomicSMax64:
        case Opcode::BufferAtomicUMax64:
            return true;
        default:
            return false;
        }
    }

    // The instruction's result is the memory's old contents, typed by width and by whether the
    // opcode's result type is F32.
    EvalValue MakeAtomicResult(Opcode op, u64 old) {
        if (Is64BitAtomic(op)) {
            return EvalValue::U64(old);
        }
        if (TypeOf(op) == Type::F32) {
            return EvalValue::F32Bits(static_cast<u32>(old));
        }
        return EvalValue::U32(static_cast<u32>(old));
    }

    // ---- instruction execution --------------------------------------------------------------

    bool Execute(const Inst& inst) {
        // Dispatch order matters: workgroup exchanges first, then lane operations (hook, then
        // built-in), image operations, buffer and shared memory, the explicit switch, and finally
        // pure arithmetic through EvaluatePure. Returns false when the run ends at this
        // instruction.
        const Opcode op = inst.GetOpcode();
        // Evaluate the arguments (registers and enumerations become their numbers).
        std::array<EvalValue, 6> args{};
        // Arguments fill a fixed array of six; an empty operand leaves a default EvalValue in its
        // place.
        const size_t num_args = inst.NumArgs();
        for (size_t i = 0; i < num_args; ++i) {
            const Value arg = inst.Arg(i);
            if (arg.IsEmpty()) {
                continue;
            }
            const auto v = Get(arg);
            if (!v) {
                return false;
            }
            args[i] = *v;
        }
        const std::span<const EvalValue> argv(args.data(), num_args);

        // In workgroup mode, operations that read other lanes go to the scheduler; without a
        // group, LaneOp treats this invocation as the only active lane.
        if (group != nullptr && IsExchange(op)) {
            return SyncLaneOp(inst, argv);
        }
        if (IsLaneOp(op) || op == Opcode::MaskedBitCount32) {
            // A lane_op hook returning a value overrides the built-in model; returning nullopt
            // falls back to it.
            if (hooks.lane_op) {
                if (auto v = hooks.lane_op(inst, argv)) {
                    Set(inst, *v);
                    return true;
                }
            }
            return LaneOp(inst, argv);
        }
        if (IsImageOp(op)) {
            if (!hooks.image) {
                Fail(fmt::format("{} needs an image callback", NameOf(op)));
                return false;
            }
            const auto v = hooks.image(inst, argv);
            if (!v) {
                Fail(fmt::format("image callback failed on {}", NameOf(op)));
                return false;
            }
            // Image writes record the first word of their first operand as an event; other image
            // operations store the hook's value.
            if (op == Opcode::ImageWrite) {
                Event(inst, {args[0].w[0]});
            } else {
                Set(inst, *v);
            }
            return true;
        }
        if (IsBufferLoad(op) || IsBufferStore(op) || IsBufferAtomic(op) ||
            op == Opcode::ReadConstBuffer) {
            return BufferOp(inst, argv);
        }
        // Shared-memory opcodes form one enumeration range, LoadSharedU16 through
        // SharedAtomicCmpSwap64.
        if (op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64) {
            return SharedOp(inst, argv);
        }

        switch (op) {
        // Phis were already evaluated on block entry.
        case Opcode::Phi:
        case Opcode::Void:
            return true;
        case Opcode::ConditionRef:
        case Opcode::GetPcLo:
            Set(inst, args[0]);
            return true;
        case Opcode::Barrier:
            Event(inst, {});
            // Records the barrier and, in a workgroup, waits until the group releases it.
            return group == nullptr || SyncBarrier();
        case Opcode::Prologue:
        case Opcode::Epilogue:
        case Opcode::WorkgroupMemoryBarrier:
        case Opcode::DeviceMemoryBarrier:
        case Opcode::EmitVertex:
        case Opcode::EmitPrimitive:
            Event(inst, {});
            return true;
        // Discard ends this invocation with Discarded status, so later instructions do not run.
        case Opcode::Discard:
            Event(inst, {});
            r.status = EvalResult::Status::Discarded;
            return false;
        case Opcode::DiscardCond:
            if (args[0].AsU1()) {
                Event(inst, {});
                r.status = EvalResult::Status::Discarded;
                return false;
            }
            return true;
        case Opcode::DebugPrint: {
            // Records the four words after the format-string operand, and the string literal
            // itself as text.
            EvalEvent event{op, {args[1].w[0], args[2].w[0], args[3].w[0], args[4].w[0]}, {}};
            event.text = inst.Arg(0).StringLiteral();
            r.events.push_back(std::move(event));
            return true;
        }
        case Opcode::ReadConst: {
            // Builds a 64-bit base from the first argument's two words and adds a dword index:
            // base 0x1000 with index 3 reads bytes 0x100C..0x100F. Outside every region it reads
            // zero and counts as out of range.
            const u64 base = u64{args[0].w[0]} | (u64{args[0].w[1]} << 32);
            const u64 address = base + u64{args[1].w[0]} * 4;
            u32 word = 0;
            if (const auto ref = GuestRef(address, 4)) {
                ReadBytes(*ref, &word, 4);
            } else {
                ++r.out_of_range;
            }
            Set(inst, EvalValue::U32(word));
            return true;
        }
        case Opcode::GetUserData: {
            const u32 reg = static_cast<u32>(inst.Arg(0).ScalarReg());
            // User data registers past the supplied array read as zero.
            Set(inst, EvalValue::U32(reg < in.user_data.size() ? in.user_data[reg] : 0));
            return true;
        }
        case Opcode::GetScalarRegister:
            // `at` throws std::out_of_range for a register index past the supplied arrays instead
            // of reading outside them.
            Set(inst, EvalValue::U32(r.sgpr.at(static_cast<u32>(inst.Arg(0).ScalarReg()))));
            return true;
        case Opcode::SetScalarRegister:
            r.sgpr.at(static_cast<u32>(inst.Arg(0).ScalarReg())) = args[1].w[0];
            return true;
        case Opcode::GetVectorRegister:
            Set(inst, EvalValue::U32(r.vgpr.at(static_cast<u32>(inst.Arg(0).VectorReg()))));
            return true;
        case Opcode::SetVectorRegister:
            r.vgpr.at(static_cast<u32>(inst.Arg(0).VectorReg())) = args[1].w[0];
            return true;
        case Opcode::GetVirtualRegister: {
            const VirtualReg reg = inst.Arg(0).VirtualReg();
            const auto it = virtual_regs.find(reg.index);
            // A virtual register never written reads as a default value carrying the register's
            // declared type.
            EvalValue v = it != virtual_regs.end() ? it->second : EvalValue{};
            v.type = reg.type;
            Set(inst, v);
            return true;
        }
        case Opcode::SetVirtualRegister:
            virtual_regs[inst.Arg(0).VirtualReg().index] = args[1];
            return true;
        case Opcode::GetGotoVariable:
            // A goto variable never set reads false, because operator[] inserts a default entry.
            Set(inst, EvalValue::U1(goto_vars[args[0].w[0]]));
            return true;
        case Opcode::SetGotoVariable:
            goto_vars[args[0].w[0]] = args[1].AsU1();
            return true;
        case Opcode::GetScc:
            Set(inst, EvalValue::U1(r.scc));
            return true;
        case Opcode::GetExec:
            Set(inst, EvalValue::U1(r.exec));
            return true;
        // VCC is a 64-bit lane mask; read as U1 it gives this lane's bit, lane id taken modulo 64,
        // so lane 35 reads bit 3 of vcc_hi.
        case Opcode::GetVcc: {
            const u64 vcc = u64{r.vcc_lo} | (u64{r.vcc_hi} << 32);
            Set(inst, EvalValue::U1(((vcc >> (in.lane_id & 63)) & 1) != 0));
            return true;
        }
        case Opcode::GetVccLo:
            Set(inst, EvalValue::U32(r.vcc_lo));
            return true;
        case Opcode::GetVccHi:
            Set(inst, EvalValue::U32(r.vcc_hi));
            return true;
        case Opcode::GetM0:
            Set(inst, EvalValue::U32(r.m0));
            return true;
        case Opcode::SetScc:
            r.scc = args[0].AsU1();
            return true;
        case Opcode::SetExec:
            r.exec = args[0].AsU1();
            return true;
        // Sets or clears only this lane's bit, leaving the other lanes' bits as they were.
        case Opcode::SetVcc: {
            u64 vcc = u64{r.vcc_lo} | (u64{r.vcc_hi} << 32);
            const u64 bit = u64{1} << (in.lane_id & 63);
            vcc = args[0].AsU1() ? (vcc | bit) : (vcc & ~bit);
            r.vcc_lo = static_cast<u32>(vcc);
            r.vcc_hi = static_cast<u32>(vcc >> 32);
            return true;
        }
        case Opcode::SetVccLo:
            r.vcc_lo = args[0].w[0];
            return true;
        case Opcode::SetVccHi:
            r.vcc_hi = args[0].w[0];
            return true;
        case Opcode::SetM0:
            r.m0 = args[0].w[0];
            return true;
        case Opcode::GetAttribute: {
            // Attribute inputs are keyed by attribute, component and a third word; missing keys
            // read zero, except the subgroup less-than mask.
            const AttrKey key{inst.Arg(0).Attribute(), args[1].w[0], args[2].w[0]};
            Set(inst, EvalValue::F32Bits(AttributeInput(key)));
            return true;
        }
        case Opcode::GetAttributeU1: {
            const AttrKey key{inst.Arg(0).Attribute(), args[1].w[0], 0};
            Set(inst, EvalValue::U1(AttributeInput(key) != 0));
            return true;
        }
        case Opcode::GetAttributeU32: {
            const AttrKey key{inst.Arg(0).Attribute(), args[1].w[0], 0};
            Set(inst, EvalValue::U32(AttributeInput(key)));
            return true;
        }
        case Opcode::SetAttribute: {
            const Attribute attr = inst.Arg(0).Attribute();
            // The output map keeps the last write per attribute and component, while the event
            // list keeps every write.
            r.outputs[AttrKey{attr, args[2].w[0], 0}] = args[1].w[0];
            Event(inst, {static_cast<u32>(attr), args[2].w[0], args[1].w[0]});
            return true;
        }
        case Opcode::GetPatch: {
            const u64 patch = static_cast<u64>(inst.Arg(0).Patch());
            const auto it = in.patches.find(patch);
            Set(inst, EvalValue::F32Bits(it != in.patches.end() ? it->second : 0));
            return true;
        }
        case Opcode::SetPatch: {
            const u64 patch = static_cast<u64>(inst.Arg(0).Patch());
            r.patch_outputs[patch] = args[1].w[0];
            Event(inst, {static_cast<u32>(patch), 0, args[1].w[0]});
            return true;
        }
        case Opcode::GetTessGenericAttribute: {
            const auto it = in.tess_inputs.find({args[0].w[0], args[1].w[0], args[2].w[0]});
            Set(inst, EvalValue::F32Bits(it != in.tess_inputs.end() ? it->second : 0));
            return true;
        }
        case Opcode::SetTcsGenericAttribute:
            // TCS outputs are keyed by this invocation's id, so a later
            // ReadTcsGenericOuputAttribute in the same run sees them.
            r.tess_outputs[{in.invocation_id, args[1].w[0], args[2].w[0]}] = args[0].w[0];
            Event(inst, {args[1].w[0], args[2].w[0], args[0].w[0]});
            return true;
        case Opcode::ReadTcsGenericOuputAttribute: {
            const auto it = r.tess_outputs.find({args[0].w[0], args[1].w[0], args[2].w[0]});
            Set(inst, EvalValue::F32Bits(it != r.tess_outputs.end() ? it->second : 0));
            return true;
        }
        // Packs the two four-word operands into one opaque value, first in words 0-3 and second in
        // words 4-7, for the image hook.
        case Opcode::ImageHandle: {
            EvalValue v;
            v.type = Type::Opaque;
            for (u32 i = 0; i < 4; ++i) {
                v.w[i] = args[0].w[i];
                v.w[4 + i] = args[1].w[i];
            }
            Set(inst, v);
            return true;
        }
        case Opcode::Memtime:
            // Each read returns the counter and then increments it: starting at 100, two reads
            // yield 100 and 101.
            Set(inst, EvalValue::U64(memtime++));
            return true;
        default:
            break;
        }
        // Anything left must be a pure operation; results the numeric model leaves undefined are
        // counted instead of failing the run.
        bool undefined = false;
        const auto v = EvaluatePure(op, inst.RawFlags(), argv, in.flush_denorms, &undefined);
        if (!v) {
            Fail(fmt::format("cannot evaluate {}", NameOf(op)));
            return false;
        }
        if (undefined) {
            ++r.undefined_ops;
        }
        Set(inst, *v);
        return true;
    }

    u32 AttributeInput(const AttrKey& key) {
        // Explicit test inputs take precedence over the computed mask.
        if (const auto it = in.attributes.find(key); it != in.attributes.end()) {
            return it->second;
        }
        // The lanes below this one, when the test does not give the mask itself.
        if (std::get<0>(key) == Attribute::SubgroupLtMask) {
            // For lane 5 the mask is 0x1F; component 0 returns the low word and any other
            // component the high word.
            const u64 mask = (u64{1} << (in.lane_id & 63)) - 1;
            return std::get<1>(key) == 0 ? static_cast<u32>(mask) : static_cast<u32>(mask >> 32);
        }
        return 0;
    }

    // Single-invocation model: this invocation is the only lane, so reads of other lanes return
    // its own value and a ballot holds only its own bit.
    bool LaneOp(const Inst& inst, std::span<const EvalValue> args) {
        const Opcode op = inst.GetOpcode();
        const u32 lane = in.lane_id & 63;
        switch (op) {
        case Opcode::LaneId:
            Set(inst, EvalValue::U32(in.lane_id));
            return true;
        case Opcode::WarpId:
            Set(inst, EvalValue::U32(in.warp_id));
            return true;
        case Opcode::QuadBroadcast:
        case Opcode::Shuffle:
        case Opcode::ShuffleXor:
        case Opcode::ReadFirstLane:
        case Opcode::ReadLane:
            Set(inst, EvalValue::U32(args[0].w[0]));
            return true;
        case Opcode::WriteLane:
            // WriteLane gives the new value in the targeted lane (index taken modulo 64) and the
            // old value elsewhere.
            Set(inst, EvalValue::U32((args[2].w[0] & 63) == lane ? args[1].w[0] : args[0].w[0]));
            return true;
        case Opcode::Ballot:
            Set(inst, EvalValue::U64(args[0].AsU1() ? (u64{1} << lane) : 0));
            return true;
        case Opcode::BallotFindLsb: {
            const u64 mask = args[0].AsU64();
            // No set bit gives ~0; otherwise the index of the lowest set bit, so mask 0b1000 gives
            // 3.
            Set(inst, EvalValue::U32(mask == 0 ? ~0u : static_cast<u32>(std::countr_zero(mask))));
            return true;
        }
        case Opcode::InverseBallot:
            Set(inst, EvalValue::U1(((args[0].AsU64() >> lane) & 1) != 0));
            return true;
        case Opcode::GroupAny:
            Set(inst, EvalValue::U1(args[0].AsU1()));
            return true;
        case Opcode::DataAppend:
        case Opcode::DataConsume: {
            // The operand is the counter's dword index in the global data share.
            const u32 address = args[0].w[0] * 4;
            // An out-of-range counter reads as zero and is left unchanged.
            if (address + 4 > store->gds.size()) {
                ++r.out_of_range;
                Set(inst, EvalValue::U32(0));
                return true;
            }
            u32 old;
            std::memcpy(&old, store->gds.data() + address, 4);
            // The second operand gates the update; the old value is returned either way, with
            // Append adding one and Consume subtracting one.
            if (args[1].AsU1()) {
                const u32 updated = op == Opcode::DataAppend ? old + 1 : old - 1;
                std::memcpy(store->gds.data() + address, &updated, 4);
            }
            Event(inst, {address, old});
            Set(inst, EvalValue::U32(old));
            return true;
        }
        case Opcode::MaskedBitCount32: {
            // Counts the first operand's set bits in lanes below this one, within the half the
            // third operand selects, plus the second operand: lane 5, mask 0b101010 and base 2
            // give popcount(0b01010) + 2 = 4.
            const AttrKey key{Attribute::SubgroupLtMask, args[2].AsU1() ? 1u : 0u, 0};
            const u32 lt = AttributeInput(key);
            Set(inst,
                EvalValue::U32(static_cast<u32>(std::popcount(args[0].w[0] & lt)) + args[1].w[0]));
            return true;
        }
        default:
            Fail(fmt::format("cannot evaluate {}", NameOf(op)));
            return false;
        }
    }

    // Out-of-range loads read zero; out-of-range writes and atomics touch no memory but are still
    // recorded as events.
    bool SharedOp(const Inst& inst, std::span<const EvalValue> args) {
        const Opcode op = inst.GetOpcode();
        const u32 address = args[0].w[0];
        switch (op) {
        case Opcode::LoadSharedU16:
        case Opcode::LoadSharedU32:
        case Opcode::LoadSharedU64: {
            const u32 size = op == Opcode::LoadSharedU16 ? 2 : op == Opcode::LoadSharedU32 ? 4 : 8;
            u64 value = 0;
            if (const auto ref = SharedRef(inst, address, size)) {
                ReadBytes(*ref, &value, size);
            }
            Set(inst, op == Opcode::LoadSharedU16   ? EvalValue::U16(static_cast<u16>(value))
                      : op == Opcode::LoadSharedU32 ? EvalValue::U32(static_cast<u32>(value))
                                                    : EvalValue::U64(value));
            return true;
        }
        case Opcode::WriteSharedU16:
        case Opcode::WriteSharedU32:
        case Opcode::WriteSharedU64: {
            const u32 size = op == Opcode::WriteSharedU16   ? 2
                             : op == Opcode::WriteSharedU32 ? 4
                                                            : 8;
            const u64 value = args[1].AsU64();
            if (const auto ref = SharedRef(inst, address, size)) {
                WriteBytes(*ref, &value, size);
            }
            // The event holds the address and the low data word, plus the high word for 64-bit
            // writes.
            Event(inst, {address, args[1].w[0], size == 8 ? args[1].w[1] : 0});
            return true;
        }
        default: {
            const bool wide = Is64BitAtomic(op);
            const u32 size = wide ? 8 : 4;
            const u64 value = wide ? args[1].AsU64() : args[1].w[0];
            const u64 cmp = wide ? args[2].AsU64() : args[2].w[0];
            u64 old = 0;
            if (const auto ref = SharedRef(inst, address, size)) {
                ReadBytes(*ref, &old, size);
                const u64 updated = AtomicApply(op, old, value, cmp);
                WriteBytes(*ref, &updated, size);
            }
            // Atomic events hold the address, the low word of the operand and the old memory
            // value.
            Event(inst, {address, static_cast<u32>(value), static_cast<u32>(old)});
            Set(inst, MakeAtomicResult(op, old));
            return true;
        }
        }
    }

    // A formatted access resolves with size 1 because its real size depends on the format the hook
    // decodes; every other access copies AccessSize bytes directly.
    bool BufferOp(const Inst& inst, std::span<const EvalValue> args) {
        const Opcode op = inst.GetOpcode();
        const bool formatted =
            op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32;
        bool error = false;
        u32 dfmt = 0, nfmt = 0;
        const u32 size = formatted ? 1 : AccessSize(op);
        auto ref = BufferRef(inst, args[0], args[1], size, error, formatted ? &dfmt : nullptr,
                             formatted ? &nfmt : nullptr);
        if (error) {
            return false;
        }
        if (formatted) {
            return FormattedOp(inst, args, ref, dfmt, nfmt);
        }
        if (op == Opcode::ReadConstBuffer || IsBufferLoad(op)) {
            EvalValue v;
            v.type = TypeOf(op);
            if (ref) {
                ReadBytes(*ref, v.w.data(), size);
            }
            Set(inst, v);
            return true;
        }
        if (IsBufferStore(op)) {
            const EvalValue& data = args[2];
            if (ref) {
                WriteBytes(*ref, data.w.data(), size);
            }
            // Store events hold the handle's first word, the byte offset in the backing (~0 when
            // dropped) and the data words rounded up, so a 12-byte store records three.
            std::vector<u32> words{args[0].w[0], ref ? static_cast<u32>(ref->offset) : ~0u};
            for (u32 i = 0; i < (size + 3) / 4; ++i) {
                words.push_back(data.w[i]);
            }
            Event(inst, std::move(words));
            return true;
        }
        // Atomics.
        const bool wide = Is64BitAtomic(op);
        // The operand is argument 2, 64 bits wide for 64-bit atomics; the compare value is
        // argument 3's low word when present.
        const u64 value = args.size() > 2 ? (wide ? args[2].AsU64() : args[2].w[0]) : 0;
        const u64 cmp = args.size() > 3 ? args[3].w[0] : 0;
        u64 old = 0;
        if (ref) {
            ReadBytes(*ref, &old, size);
            const u64 updated = AtomicApply(op, old, value, cmp);
            WriteBytes(*ref, &updated, size);
        }
        Event(inst, {args[0].w[0], ref ? static_cast<u32>(ref->offset) : ~0u,
                     static_cast<u32>(value), static_cast<u32>(old)});
        Set(inst, MakeAtomicResult(op, old));
        return true;
    }

    // Out-of-range formatted loads return four zero floats without calling the hook; out-of-range
    // stores skip the hook but still record an event. Hooks receive the whole backing vector and
    // the byte offset, since only one byte was bounds-checked here.
    bool FormattedOp(const Inst& inst, std::span<const EvalValue> args,
                     const std::optional<Ref>& ref, u32 dfmt, u32 nfmt) {
        const bool load = inst.GetOpcode() == Opcode::LoadBufferFormatF32;
        if (load) {
            if (!ref) {
                Set(inst, EvalValue::Vector(Type::F32x4, std::array<u32, 4>{}));
                return true;
            }
            if (!hooks.format_load) {
                Fail("formatted buffer load without a format_load callback");
                return false;
            }
            const auto v = hooks.format_load(
                inst, dfmt, nfmt, std::span<const u8>(ref->bytes->data(), ref->bytes->size()),
                ref->offset);
            if (!v) {
                Fail("format_load callback failed");
                return false;
            }
            Set(inst, *v);
            return true;
        }
        if (ref) {
            if (!hooks.format_store) {
                Fail("formatted buffer store without a format_store callback");
                return false;
            }
            if (!hooks.format_store(inst, dfmt, nfmt,
                                    std::span<u8>(ref->bytes->data(), ref->bytes->size()),
                                    ref->offset, args[2])) {
                Fail("format_store callback failed");
                return false;
            }
        }
        Event(inst, {args[0].w[0], ref ? static_cast<u32>(ref->offset) : ~0u, args[2].w[0],
                     args[2].w[1], args[2].w[2], args[2].w[3]});
        return true;
    }

    // Workgroup mode: waits for the other invocations (defined after `Workgroup`).
    bool SyncBarrier();
    bool SyncLaneOp(const Inst& inst, std::span<const EvalValue> args);

    const Program& program;
    const EvalInputs& in;
    const EvalHooks& hooks;
    EvalResult r;
    // Results by instruction; kept across blocks, so a later loop pass overwrites the previous
    // pass's value.
    std::unordered_map<const Inst*, EvalValue> values;
    std::unordered_map<u32, EvalValue> virtual_regs;
    std::unordered_map<u32, bool> goto_vars;
    // Per-machine copies: writes to flat-buffer or clip-plane slots are neither shared across a
    // workgroup nor returned in the result.
    std::vector<u8> flat_bytes;
    std::vector<u8> clip_bytes;
    u64 memtime{};
    Store own;
    // Points at `own` or at the workgroup's shared Store.
    Store* store{};
    Workgroup* group{};
    // This machine's index in the Workgroup's per-invocation tables.
    u32 invocation{};
};

/// Runs the invocations of one workgroup on threads, one at a time: an invocation runs until it
/// reaches a barrier, an exchanging lane operation or its end, then hands over to the next
/// runnable one. Barriers release when every invocation still running waits at one; lane
/// operations when every running invocation of the subgroup waits at the same instruction.
class Workgroup {
public:
    // Every invocation starts Runnable with `current` at 0, so invocation 0 runs first.
    Workgroup(u32 count_, u32 subgroup_size_)
        : count{count_}, subgroup_size{subgroup_size_}, state(count_, State::Runnable),
          pending(count_), wake(count_) {}

    /// Called by a thread before it runs: waits for its first turn.
    bool Start(u32 me) {
        std::unique_lock lock{mutex};
        // Threads may start in any order; the predicate lets only invocation `current` continue.
        wake[me].wait(lock, [&] { return current == me || aborted; });
        return !aborted;
    }
    // Marks this invocation done and hands the turn on; the thread then exits without waiting.
    void Finish(u32 me) {
        std::unique_lock lock{mutex};
        state[me] = State::Done;
        PassOn();
    }
    // Returns false when the group aborted while this invocation waited.
    bool Barrier(u32 me) {
        std::unique_lock lock{mutex};
        return Block(lock, me, State::AtBarrier);
    }
    // Posts the instruction and arguments for Resolve, then sleeps until released; the result is
    // reset first so a value from an earlier exchange is never returned.
    std::optional<EvalValue> Exchange(u32 me, const Inst& inst, std::span<const EvalValue> args) {
        std::unique_lock lock{mutex};
        pending[me].inst = &inst;
        pending[me].args.assign(args.begin(), args.end());
        pending[me].result.reset();
        if (!Block(lock, me, State::AtExchange)) {
            return std::nullopt;
        }
        return pending[me].result;
    }
    [[nodiscard]] std::string Error() const {
        return error;
    }
    [[nodiscard]] u32 UndefinedOps() const {
        return undefined;
    }

private:
    enum class State { Runnable, AtBarrier, AtExchange, Done };
    struct Pending {
        const Inst* inst{};
        std::vector<EvalValue> args;
        std::optional<EvalValue> result;
    };

    // Records why this invocation stops, gives the turn away and sleeps until chosen again or the
    // group aborts. The lock is held except while waiting, so state changes happen one thread at a
    // time.
    bool Block(std::unique_lock<std::mutex>& lock, u32 me, State why) {
        state[me] = why;
        PassOn();
        wake[me].wait(lock, [&] { return current == me || aborted; });
        return !aborted;
    }

    // Wakes every waiter so all threads see `aborted` and return; only the first message is kept.
    void Abort(std::string message) {
        if (error.empty()) {
            error = std::move(message);
        }
        aborted = true;
        for (std::condition_variable& cv : wake) {
            cv.notify_all();
        }
    }

    /// Picks the next invocation to run (after the current one, in index order), releasing
    /// barriers and exchanges when nobody can run.
    void PassOn() {
        // Round 0 looks for a runnable invocation after the current one in circular order; if
        // none, Release may make some runnable and round 1 looks again. With 4 invocations and
        // current 2, the search visits 3, 0, 1, 2.
        for (int round = 0; round < 2; ++round) {
            for (u32 k = 1; k <= count; ++k) {
                const u32 j = (current + k) % count;
                if (state[j] == State::Runnable) {
                    current = j;
                    wake[j].notify_one();
                    return;
                }
            }
            if (round == 1 || !Release()) {
                break;
            }
        }
        // Setting `current` to count wakes nobody, since no index equals it.
        if (std::all_of(state.begin(), state.end(), [](State s) { return s == State::Done; })) {
            current = count;
            return;
        }
        // Nothing can run, nothing can be released and not all are done, so the waits can never be
        // satisfied.
        Abort("workgroup deadlock: invocations wait at different barriers or lane operations");
    }

    /// Releases complete subgroup exchanges first, then a barrier all running invocations
    /// reached. Returns whether anything was released.
    bool Release() {
        bool released = false;
        // Subgroups are consecutive index ranges: with 10 invocations and subgroup size 4 they are
        // 0-3, 4-7 and 8-9.
        for (u32 first = 0; first < count; first += subgroup_size) {
            const u32 end = std::min(count, first + subgroup_size);
            bool complete = true;
            bool any = false;
            const Inst* inst = nullptr;
            for (u32 i = first; i < end; ++i) {
                if (state[i] == State::Done) {
                    continue;
                }
                // A subgroup is ready only when every unfinished member waits at an exchange of
                // the same instruction; one member still running or at a barrier holds it back.
                if (state[i] != State::AtExchange || (inst != nullptr && pending[i].inst != inst)) {
                    complete = false;
                    break;
                }
                inst = pending[i].inst;
                any = true;
            }
            // A subgroup whose members are all done has nothing to release.
            if (!complete || !any) {
                continue;
            }
            Resolve(first, end);
            released = true;
        }
        if (released) {
            return true;
        }
        // A barrier releases only when every unfinished invocation in the whole group waits at
        // one, not per subgroup; any member at an exchange holds it.
        bool all_at_barrier = true;
        for (const State s : state) {
            all_at_barrier = all_at_barrier && (s == State::Done || s == State::AtBarrier);
        }
        if (!all_at_barrier) {
            return false;
        }
        for (State& s : state) {
            if (s == State::AtBarrier) {
                s = State::Runnable;
                released = true;
            }
        }
        return released;
    }

    /// Computes the results of one subgroup's exchange (lanes first..end-1, the running ones
    /// active) as the host's subgroup operations give them.
    void Resolve(u32 first, u32 end) {
        // Done members are inactive; only members waiting at the exchange contribute values.
        auto active = [&](u32 i) { return state[i] == State::AtExchange; };
        const auto lane_value = [&](u32 lane, u32 i) -> std::optional<u32> {
            const u32 source = first + lane;
            // Reading a lane outside the subgroup, past the last invocation or inactive is counted
            // as undefined, and the caller substitutes 0.
            if (lane >= subgroup_size || source >= end || !active(source)) {
                ++undefined;
                return std::nullopt;
            }
            (void)i;
            return pending[source].args[0].w[0];
        };
        u32 first_active = end;
        u64 ballot = 0;
        // The ballot sets bit i - first for each active Ballot member with a true operand;
        // GroupAny only sets bit 0, enough for its non-zero test.
        for (u32 i = first; i < end; ++i) {
            if (active(i)) {
                first_active = std::min(first_active, i);
                if (pending[i].inst->GetOpcode() == Opcode::Ballot && pending[i].args[0].AsU1()) {
                    ballot |= u64{1} << (i - first);
                }
                if (pending[i].inst->GetOpcode() == Opcode::GroupAny && pending[i].args[0].AsU1()) {
                    ballot |= 1;
                }
            }
        }
        for (u32 i = first; i < end; ++i) {
            if (!active(i)) {
                continue;
            }
            Pending& p = pending[i];
            const u32 lane = i - first;
            std::optional<u32> v;
            switch (p.inst->GetOpcode()) {
            case Opcode::Ballot:
                p.result = EvalValue::U64(ballot);
                break;
            case Opcode::GroupAny:
                p.result = EvalValue::U1(ballot != 0);
                break;
            case Opcode::ReadFirstLane:
                // ReadFirstLane takes the value of the lowest-index active member.
                p.result = EvalValue::U32(pending[first_active].args[0].w[0]);
                break;
            case Opcode::ReadLane:
                v = lane_value(p.args[1].w[0], i);
                p.result = EvalValue::U32(v.value_or(0));
                break;
            case Opcode::Shuffle:
                v = lane_value(p.args[1].w[0], i);
                p.result = EvalValue::U32(v.value_or(0));
                break;
            case Opcode::ShuffleXor:
                // ShuffleXor reads lane ^ mask, so lane 5 with mask 1 reads lane 4.
                v = lane_value(lane ^ p.args[1].w[0], i);
                p.result = EvalValue::U32(v.value_or(0));
                break;
            case Opcode::QuadBroadcast:
                // QuadBroadcast reads the chosen lane of its own group of four: lane 6 with index
                // 1 reads lane 5.
                v = lane_value((lane & ~3u) | (p.args[1].w[0] & 3), i);
                p.result = EvalValue::U32(v.value_or(0));
                break;
            default:
                // An opcode without a model here gets no result, so Exchange returns nullopt and
                // the machine fails the run.
                p.result.reset();
                break;
            }
        }
        // All active members become runnable together; PassOn then picks among them in order.
        for (u32 i = first; i < end; ++i) {
            if (active(i)) {
                state[i] = State::Runnable;
            }
        }
    }

    std::mutex mutex;
    const u32 count;
    const u32 subgroup_size;
    std::vector<State> state;
    std::vector<Pending> pending;
    /// One per invocation: it waits on its own, and only the next one to run is woken.
    std::vector<std::condition_variable> wake;
    // Index of the invocation allowed to run; equal to count once every invocation is done.
    u32 current{0};
    bool aborted{};
    std::string error;
    // Count of lane reads Resolve found undefined.
    u32 undefined{};
};

// False when the group aborted while this invocation waited at the barrier.
bool Machine::SyncBarrier() {
    if (!group->Barrier(invocation)) {
        Fail("workgroup stopped");
        return false;
    }
    return true;
}

bool Machine::SyncLaneOp(const Inst& inst, std::span<const EvalValue> args) {
    const auto v = group->Exchange(invocation, inst, args);
    if (!v) {
        Fail(fmt::format("workgroup stopped at {}", NameOf(inst.GetOpcode())));
        return false;
    }
    Set(inst, *v);
    return true;
}

const char* StatusName(EvalResult::Status status) {
    switch (status) {
    case EvalResult::Status::Finished:
        return "finished";
    case EvalResult::Status::Discarded:
        return "discarded";
    case EvalResult::Status::StepLimit:
        return "step limit";
    case EvalResult::Status::Error:
        return "error";
    }
    return "?";
}

// Says only whether sizes or values differ; CompareObservable finds the differing output key
// itself.
template <typename Map>
std::string CompareMaps(const char* what, const Map& a, const Map& b) {
    if (a == b) {
        return {};
    }
    if (a.size() != b.size()) {
        return fmt::format("{}: {} entries against {}", what, a.size(), b.size());
    }
    return fmt::format("{}: values differ", what);
}

// Reports the first differing byte, for example "byte 3 is 0x1 against 0x2".
std::string CompareBytes(const char* what, const std::vector<u8>& a, const std::vector<u8>& b) {
    if (a == b) {
        return {};
    }
    if (a.size() != b.size()) {
        return fmt::format("{}: {} bytes against {}", what, a.size(), b.size());
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return fmt::format("{}: byte {} is {:#x} against {:#x}", what, i, a[i], b[i]);
        }
    }
    return {};
}

} // namespace

// Single-invocation run on the machine's own copy of the input memory.
EvalResult Evaluate(const Program& program, const EvalInputs& inputs, const EvalHooks& hooks) {
    Machine machine{program, inputs, hooks};
    return machine.Run();
}

WorkgroupResult EvaluateWorkgroup(const Program& program, const WorkgroupInputs& inputs,
                                  const EvalHooks& hooks) {
    // Zero sizes count as 1, and the subgroup size is clamped to 1..64 so a lane's ballot bit
    // always fits in 64 bits.
    const u32 sx = std::max(inputs.size[0], 1u);
    const u32 sy = std::max(inputs.size[1], 1u);
    const u32 sz = std::max(inputs.size[2], 1u);
    const u32 count = sx * sy * sz;
    const u32 subgroup = std::clamp(inputs.subgroup_size, 1u, 64u);
    std::vector<EvalInputs> per(count, inputs.common);
    for (u32 i = 0; i < count; ++i) {
        EvalInputs& in = per[i];
        // Invocation i gets lane i mod subgroup and warp i / subgroup; the local id splits i into
        // x, y and z, so size 4x2x2 and i = 13 give (1, 1, 1).
        in.lane_id = i % subgroup;
        in.warp_id = i / subgroup;
        in.attributes[{Attribute::LocalInvocationIndex, 0, 0}] = i;
        in.attributes[{Attribute::LocalInvocationId, 0, 0}] = i % sx;
        in.attributes[{Attribute::LocalInvocationId, 1, 0}] = (i / sx) % sy;
        in.attributes[{Attribute::LocalInvocationId, 2, 0}] = i / (sx * sy);
        // The setup hook can then adjust each invocation's own inputs.
        if (inputs.setup) {
            inputs.setup(i, in);
        }
    }
    // One Store seeded from the common inputs is shared by all machines, so memory changes a setup
    // hook makes in its own inputs never reach it.
    Store store;
    store.Init(inputs.common);
    Workgroup group{count, subgroup};
    WorkgroupResult result;
    result.invocations.resize(count);
    std::vector<std::thread> threads;
    threads.reserve(count);
    // Each invocation has its own thread, but Start and the scheduler let only one execute at a
    // time, so only one thread touches the shared Store at once.
    for (u32 i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            if (!group.Start(i)) {
                result.invocations[i].status = EvalResult::Status::Error;
                result.invocations[i].error = "workgroup stopped before start";
                return;
            }
            Machine machine{program, per[i], hooks, &store, &group, i};
            result.invocations[i] = machine.Run();
            group.Finish(i);
        });
    }
    // All threads are joined before the group's error and the Store are read, so every machine has
    // finished.
    for (std::thread& thread : threads) {
        thread.join();
    }
    result.error = group.Error();
    result.undefined_exchanges = group.UndefinedOps();
    result.memory = std::move(store.memory);
    result.slot_buffers = std::move(store.slot_buffers);
    result.lds = std::move(store.lds);
    result.gds = std::move(store.gds);
    result.spill = std::move(store.spill);
    return result;
}

// Compares in a fixed order and returns the first difference as text, empty when equal. Events,
// traces and counters are ignored, guest regions are matched by position, slot buffers by slot,
// and LDS and spill are not compared.
std::string CompareObservable(const EvalResult& a, const EvalResult& b) {
    if (a.status != b.status) {
        // Both error messages are appended so the failing side's reason shows.
        return fmt::format("status {} against {} ({}{})", StatusName(a.status),
                           StatusName(b.status), a.error, b.error);
    }
    if (auto d = CompareMaps("outputs", a.outputs, b.outputs); !d.empty()) {
        // Names the first key of `a` that is missing or different in `b`; when all of `a`'s
        // entries match, `b` has extra keys and the generic message is returned.
        for (const auto& [key, value] : a.outputs) {
            const auto it = b.outputs.find(key);
            if (it == b.outputs.end() || it->second != value) {
                return fmt::format("output {} component {}: {:#x} against {}",
                                   NameOf(std::get<0>(key)), std::get<1>(key), value,
                                   it == b.outputs.end() ? std::string("none")
                                                         : fmt::format("{:#x}", it->second));
            }
        }
        return d;
    }
    if (auto d = CompareMaps("patch outputs", a.patch_outputs, b.patch_outputs); !d.empty()) {
        return d;
    }
    if (auto d = CompareMaps("tessellation outputs", a.tess_outputs, b.tess_outputs); !d.empty()) {
        return d;
    }
    if (a.memory.size() != b.memory.size()) {
        return "memory regions differ";
    }
    for (size_t i = 0; i < a.memory.size(); ++i) {
        if (auto d = CompareBytes("guest memory", a.memory[i].bytes, b.memory[i].bytes);
            !d.empty()) {
            return fmt::format("region {:#x}: {}", a.memory[i].base, d);
        }
    }
    if (a.slot_buffers.size() != b.slot_buffers.size()) {
        return "slot buffers differ";
    }
    for (const auto& [slot, bytes] : a.slot_buffers) {
        const auto it = b.slot_buffers.find(slot);
        if (it == b.slot_buffers.end()) {
            return fmt::format("slot {} missing", slot);
        }
        if (auto d = CompareBytes("slot buffer", bytes, it->second); !d.empty()) {
            return fmt::format("slot {}: {}", slot, d);
        }
    }
    return CompareBytes("GDS", a.gds, b.gds);
}

} // namespace Kv8Test
