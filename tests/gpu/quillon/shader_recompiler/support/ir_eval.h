#pragma once

// Single-lane evaluator of shader IR programs, for tests.
//
// It runs one invocation (one lane of a 64-lane wave) of a `Shader::IR::Program` on the CPU:
// - unstructured programs (no syntax list yet) follow the block edges: a block with two
//   successors branches on its condition (`Block::Cond()`, true goes to the first successor, as
//   the front end adds the taken edge first), one successor is followed, none ends the program;
// - structured programs (non-empty syntax list) follow the syntax list exactly as the SPIR-V
//   emission does: the node after a Block node decides where control goes (Block: fall through,
//   If: body or merge, EndIf: merge, Loop: body, Repeat: header or merge, Break: merge or skip,
//   Return: end, Unreachable: an error);
// - phis read the operand of the block control came from, all phis of a block at once (a phi of
//   the first block, in a shader that loops back to its start, is undefined on entry: 0).
//
// Inputs (`EvalInputs`): the register file the program starts with (scalar and vector registers,
// SCC, EXEC, VCC, M0; used by programs that still read registers, before the SSA pass), the
// user-data words (`GetUserData(r)` reads word r), attribute and patch inputs, the lane id,
// guest memory regions (buffers and constant tables addressed by the 48-bit base address of a
// buffer descriptor or a `ReadConst` pointer), LDS/GDS size and the step limit.
//
// Memory: buffer instructions are resolved in both IR forms:
// - as the front end emits them: the handle is the U32x4 buffer descriptor (V#) and the address
//   the composite (vertex index, byte offset, scalar offset); the byte address follows the GCN
//   rules (index enable, offset enable, immediate offset, stride, swizzle, thread-id addressing)
//   and the V#'s base address selects a guest memory region;
// - after resource patching: the handle is a U32 slot of `Info::buffers`; `EvalInputs::
//   slot_buffers[slot]` when given, else by the record's buffer type: guest buffers through the
//   record's `GetSharp` over the inputs' user data and flat buffer, the flat buffer, the GDS, the
//   shared-memory spill buffer and the clip planes from the evaluator's own storage. The address
//   is in the units of the access (bytes for U8 and ReadConstBuffer's dword index times 4, 2 bytes
//   for U16, 8 for U64 and 4 otherwise).
// Out-of-range accesses read 0 and drop writes (robust access); each is counted.
// LDS and GDS are byte arrays (`EvalState::lds`, `gds`); addresses are aligned down to the
// access size as the SPIR-V arrays index them.
// `ReadConst(base, index)` reads the dword at guest address base + 4 * index.
// Formatted buffer accesses (`LoadBufferFormatF32`, `StoreBufferFormatF32`) go through
// `EvalHooks::format_load` / `format_store`; without them they fail the evaluation.
// Image instructions go through `EvalHooks::image`; without it they fail the evaluation.
//
// Numerics follow the IR as the SPIR-V backend emits it (float ops in single precision with
// round-to-nearest-even, FMin/FMax return the non-NaN operand, FPSin/FPCos take turns, integer
// shifts use the shift modulo the width, bit-field operations out of range and divisions by zero
// are deterministic and counted in `EvalResult::undefined_ops`). Denormals are preserved unless
// `EvalInputs::flush_denorms` is set (then 32-bit float inputs and results flush to signed zero).
// Packing: unsigned small floats (10/11 bits) round to nearest even and overflow to infinity;
// snorm unpacking clamps to -1 as the hardware does.
//
// Lane operations see a wave in which only this lane is active (`ReadLane(v, l)` gives v, a
// ballot has only this lane's bit), unless `EvalHooks::lane_op` answers them.
//
// Outputs (`EvalResult`): the status (finished, discarded, step limit, error with a message),
// the final register file, exported attributes, patch and tessellation outputs, an ordered log
// of side effects (stores, atomics, exports, emitted vertices, barriers, prints), the guest
// memory regions, LDS and GDS as they are at the end.

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/type.h"

namespace Kv8Test {

/// One evaluated value: its IR type and up to eight 32-bit words. Scalars of up to 32 bits use
/// w[0] (U1 is 0 or 1, U8/U16/F16 the low bits); U64 and F64 use w[0] (low) and w[1] (high);
/// vectors use one word per component; an image handle keeps the eight descriptor words.
struct EvalValue {
    Shader::IR::Type type{Shader::IR::Type::Void};
    std::array<u32, 8> w{};

    static EvalValue U1(bool v);
    static EvalValue U8(u8 v);
    static EvalValue U16(u16 v);
    static EvalValue U32(u32 v);
    static EvalValue U64(u64 v);
    static EvalValue F16Bits(u16 v);
    static EvalValue F32(f32 v);
    static EvalValue F32Bits(u32 v);
    static EvalValue F64(f64 v);
    /// A vector of `type` (U32x2 ... F32x4) from its component words.
    static EvalValue Vector(Shader::IR::Type type, std::span<const u32> words);

    [[nodiscard]] bool AsU1() const {
        return w[0] != 0;
    }
    [[nodiscard]] u32 AsU32() const {
        return w[0];
    }
    [[nodiscard]] u64 AsU64() const {
        return u64{w[0]} | (u64{w[1]} << 32);
    }
    [[nodiscard]] f32 AsF32() const;
    [[nodiscard]] f64 AsF64() const;
    /// Number of components of the type (1 for scalars, 8 for an image handle).
    [[nodiscard]] u32 NumComponents() const;

    bool operator==(const EvalValue& other) const;
    [[nodiscard]] std::string ToString() const;
};

/// A guest memory region: bytes starting at a 48-bit guest address.
struct GuestRegion {
    u64 base{};
    std::vector<u8> bytes;
};

/// Key of an attribute input or output: attribute, component, vertex index (0 when unused).
using AttrKey = std::tuple<Shader::IR::Attribute, u32, u32>;

/// One observable side effect, in program order.
struct EvalEvent {
    Shader::IR::Opcode op{};
    /// Opcode-specific words: for stores the handle's first word, the byte address and the data
    /// words; for atomics the same with the returned value last; for attribute and patch writes
    /// (attribute or patch, component, value bits); for DebugPrint the four values.
    std::vector<u32> words;
    std::string text; ///< DebugPrint format
    bool operator==(const EvalEvent&) const = default;
};

struct EvalInputs {
    std::array<u32, Shader::IR::NumScalarRegs> sgpr{};
    std::array<u32, Shader::IR::NumVectorRegs> vgpr{};
    bool scc{};
    bool exec{true};
    u32 vcc_lo{};
    u32 vcc_hi{};
    u32 m0{};

    /// User-data words: `GetUserData(r)` reads word r (0 beyond the vector).
    std::vector<u32> user_data;
    /// Flat buffer for patched programs (its first words are normally the user data).
    std::vector<u32> flat_buf;
    /// Guest memory read by `ReadConst`, unpatched buffer instructions and patched guest buffers.
    std::vector<GuestRegion> memory;
    /// Patched buffer slots bound directly to storage (bytes), overriding the Info record.
    std::map<u32, std::vector<u8>> slot_buffers;
    /// Clip-plane buffer words (patched buffers of the clip-plane type).
    std::vector<u32> clip_planes;

    /// Attribute inputs as 32-bit patterns, keyed (attribute, component, vertex index). Reads of
    /// missing keys give 0.
    std::map<AttrKey, u32> attributes;
    /// Patch inputs (`GetPatch`), float bits by patch value.
    std::map<u64, u32> patches;
    /// Tessellation generic inputs (`GetTessGenericAttribute(vertex, attribute, component)`).
    std::map<std::tuple<u32, u32, u32>, u32> tess_inputs;

    u32 lane_id{};
    u32 warp_id{};
    /// The invocation id used as the vertex of `SetTcsGenericAttribute` outputs.
    u32 invocation_id{};
    /// First value returned by `Memtime` (it grows by 1 per call).
    u64 memtime{};
    u32 lds_size{64 * 1024};
    u32 gds_size{64 * 1024};
    /// Bytes of the shared-memory spill buffer (patched buffer type 5).
    u32 spill_size{64 * 1024};
    /// 32-bit float denormals flush to signed zero (inputs and results of float arithmetic).
    bool flush_denorms{};
    /// Executed instructions after which the evaluation stops with `StepLimit`.
    u64 step_limit{1'000'000};
};

class IrEvaluator;

/// Optional callbacks for what the evaluator does not model itself.
struct EvalHooks {
    /// Image instructions (after patching or not): receives the instruction and its evaluated
    /// arguments; returns the result (ignored for ImageWrite) or nullopt to fail the evaluation.
    std::function<std::optional<EvalValue>(const Shader::IR::Inst&, std::span<const EvalValue>)>
        image;
    /// Formatted buffer load: (instruction, data format, number format, byte address in the
    /// region, region bytes) -> four floats (F32x4); nullopt fails the evaluation.
    std::function<std::optional<EvalValue>(const Shader::IR::Inst&, u32 dfmt, u32 nfmt,
                                           std::span<const u8> bytes, u64 address)>
        format_load;
    /// Formatted buffer store: writes `value` (F32x4) into the bytes; false fails the evaluation.
    std::function<bool(const Shader::IR::Inst&, u32 dfmt, u32 nfmt, std::span<u8> bytes,
                       u64 address, const EvalValue& value)>
        format_store;
    /// Lane and wave operations (LaneId, ReadLane, Ballot, ...): nullopt uses the single-lane
    /// model.
    std::function<std::optional<EvalValue>(const Shader::IR::Inst&, std::span<const EvalValue>)>
        lane_op;
};

struct EvalResult {
    enum class Status {
        Finished,  ///< reached the end of the program
        Discarded, ///< a Discard (or DiscardCond with a true condition) ended the invocation
        StepLimit, ///< more than `step_limit` instructions ran
        Error,     ///< something the evaluator cannot run; see `error`
    };
    Status status{Status::Finished};
    std::string error;
    u64 steps{};

    // Final register file (as written by register instructions that remained in the program).
    std::array<u32, Shader::IR::NumScalarRegs> sgpr{};
    std::array<u32, Shader::IR::NumVectorRegs> vgpr{};
    bool scc{};
    bool exec{};
    u32 vcc_lo{};
    u32 vcc_hi{};
    u32 m0{};

    /// Last value written per (attribute, component), 32-bit patterns; the vertex index is 0.
    std::map<AttrKey, u32> outputs;
    /// Last value written per patch value (`SetPatch`).
    std::map<u64, u32> patch_outputs;
    /// `SetTcsGenericAttribute` writes keyed (invocation id, attribute index, component).
    std::map<std::tuple<u32, u32, u32>, u32> tess_outputs;
    /// Every side effect in program order.
    std::vector<EvalEvent> events;
    /// Memory at the end: guest regions, patched slot buffers, LDS, GDS, spill buffer.
    std::vector<GuestRegion> memory;
    std::map<u32, std::vector<u8>> slot_buffers;
    std::vector<u8> lds;
    std::vector<u8> gds;
    std::vector<u8> spill;

    /// Operations whose result the IR leaves undefined (division by zero, bit fields out of
    /// range, out-of-range float to integer conversions), given a deterministic value here.
    u32 undefined_ops{};
    /// Memory accesses outside every region (reads gave 0, writes were dropped).
    u32 out_of_range{};
    /// Blocks entered, in order (capped at 4096 entries), for tests of control flow.
    std::vector<const Shader::IR::Block*> trace;

    [[nodiscard]] bool Ok() const {
        return status == Status::Finished || status == Status::Discarded;
    }
};

/// Runs one invocation of `program`. The program is not changed.
[[nodiscard]] EvalResult Evaluate(const Shader::IR::Program& program, const EvalInputs& inputs,
                                  const EvalHooks& hooks = {});

/// A workgroup of invocations run together (compute shaders): they share guest memory, slot
/// buffers, LDS, GDS and the spill buffer; `Barrier` waits for every invocation still running;
/// the lane operations that read other lanes (Ballot, ReadLane, ReadFirstLane, Shuffle,
/// ShuffleXor, QuadBroadcast, GroupAny) act on subgroups of `subgroup_size` consecutive
/// invocations as the host's subgroup operations do (a ballot has one bit per subgroup lane;
/// reading a lane outside the subgroup is undefined, gives 0 and is counted). With
/// `subgroup_size` 64 this is the console's 64-lane wave; with 8 it is lavapipe's subgroup.
struct WorkgroupInputs {
    /// Inputs of every invocation; each gets its own lane id (index mod subgroup size), warp id
    /// (index / subgroup size), `LocalInvocationIndex` and `LocalInvocationId` attributes.
    EvalInputs common;
    std::array<u32, 3> size{64, 1, 1};
    u32 subgroup_size{64};
    /// Adjusts the inputs of invocation `index` (after the ids are set), when given.
    std::function<void(u32 index, EvalInputs& inputs)> setup;
};

struct WorkgroupResult {
    /// Per invocation: status, outputs, events and registers (their memory fields are empty).
    std::vector<EvalResult> invocations;
    /// Shared memory at the end.
    std::vector<GuestRegion> memory;
    std::map<u32, std::vector<u8>> slot_buffers;
    std::vector<u8> lds;
    std::vector<u8> gds;
    std::vector<u8> spill;
    /// Deadlock (invocations waiting at different barriers or lane operations), else empty.
    std::string error;
    /// Lane reads of lanes outside the subgroup or inactive.
    u32 undefined_exchanges{};

    [[nodiscard]] bool Ok() const {
        if (!error.empty()) {
            return false;
        }
        for (const EvalResult& r : invocations) {
            if (!r.Ok()) {
                return false;
            }
        }
        return true;
    }
};

/// Runs every invocation of one workgroup (invocations run one at a time on threads, switching
/// at barriers and lane exchanges, so results are deterministic).
[[nodiscard]] WorkgroupResult EvaluateWorkgroup(const Shader::IR::Program& program,
                                                const WorkgroupInputs& inputs,
                                                const EvalHooks& hooks = {});

/// Evaluates one instruction's arithmetic on given argument values (no memory, no control
/// flow): the numeric core shared with `Evaluate`, for table tests. Returns nullopt for opcodes
/// that need state. `undefined` is raised when the result is not defined by the IR.
[[nodiscard]] std::optional<EvalValue> EvaluatePure(Shader::IR::Opcode op, u64 flags,
                                                    std::span<const EvalValue> args,
                                                    bool flush_denorms = false,
                                                    bool* undefined = nullptr);

/// The effects of two results that a correct transformation must keep equal: status, outputs,
/// patch and tessellation outputs, guest memory, slot buffers and GDS (not LDS, the spill buffer
/// or the register file, which nothing outside the invocation sees). Returns an empty string
/// when equal, else a description of the first difference.
[[nodiscard]] std::string CompareObservable(const EvalResult& a, const EvalResult& b);

} // namespace Kv8Test
