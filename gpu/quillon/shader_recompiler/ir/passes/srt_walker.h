#pragma once

// The resource-table walker: host code, generated per shader, that follows the pointers of the
// shader's resource tables from its user data through guest memory and copies every dword the
// shader reads through them into the shader's flat buffer.
//
// The user-data flattening pass finds those reads in the IR, numbers them and describes the
// walker as plain data (`Shader::WalkerInputs`); the generator turns that description into
// code. The pipeline cache stores the description, never the code, and has the walker
// generated again when it loads the shader.

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/walker_inputs.h"

namespace Shader {

struct PersistentSrtInfo;

/// The lock under which walker code is placed into the shared code buffer.
std::mutex& SrtCodegenMutex();

/// Whether an address lies in placed walker code (lock-free; usable in a fault handler).
[[nodiscard]] bool IsSrtWalkerCode(const void* address);

/// Generates the walker that `inputs` describe and places it in the shared code buffer; fills
/// the entry, code size, flat-buffer size and DMA mask index of `srt_info`. False, with
/// `srt_info` unchanged, when the inputs are refused (not exactly the form the flattening pass
/// produces, or beyond the generator's limits) or the code buffer is full. Installed as the
/// pipeline cache's walker generator.
bool GenerateWalker(const WalkerInputs& inputs, PersistentSrtInfo& srt_info);

/// The walker code of `inputs` as it would be placed (code, NOP filler, "VWALKW01" and the
/// address of the walker globals), without placing it; empty when the inputs are refused.
[[nodiscard]] std::vector<u8> AssembleWalker(const WalkerInputs& inputs);

/// The text of a walker, one decoded instruction a line, up to the first bytes that do not
/// decode (the tail is decoded like code).
[[nodiscard]] std::string DisassembleWalker(std::span<const u8> code, u64 address);

/// Capacity of the shared code buffer in bytes, its used part, and the largest walker one
/// shader may generate.
inline constexpr u64 SrtCodeCapacity = 0x2000000;
inline constexpr u64 SrtMaxWalkerSize = 0x100000;
[[nodiscard]] u64 SrtCodeUsed();

/// Faults in walker code that the walker's fault handler answered, process-wide.
[[nodiscard]] u64 SrtWalkerFaultCount();

/// Installs the walker's fault handler (priority 1 in the class layer's fault registry); done
/// by the first generation, callable earlier.
void InstallSrtWalkerSignalHandler();

} // namespace Shader

namespace Shader::IR {
struct Program;
}

namespace Shader::Optimization {

/// Gives every constant read whose chain of table pointers starts in the user data one
/// flat-buffer dword (equal reads share one), generates the walker that copies them, records
/// it in the program's Info (walker, flat-buffer size, DMA mask, walker inputs) and refreshes
/// the flat buffer (through the thread's override when one is set).
void FlattenExtendedUserdataPass(IR::Program& program);

/// Value numbering of the reads the walker copies and of the values their addresses are made
/// of: two instructions get the same number exactly when they have the same opcode, the same
/// low flag word and arguments with the same numbers (for the opcodes `IsArgHashInst` names;
/// every other instruction and every distinct immediate gets a number of its own).
class SrtGvnTable {
public:
    using InstVector = std::vector<u32>;

    u32 GetValueNumber(const IR::Value& value);
    u32 ComputeInstValueNumber(IR::Inst* inst);
    [[nodiscard]] static bool IsArgHashInst(const IR::Inst* inst);
    InstVector MakeInstVector(IR::Inst* inst);

private:
    struct ValueHash {
        std::size_t operator()(const IR::Value& value) const {
            return static_cast<std::size_t>(value.Hash());
        }
    };
    struct VectorHash {
        std::size_t operator()(const InstVector& vector) const;
    };

    std::unordered_map<IR::Value, u32, ValueHash> value_numbers;
    u32 next_number = 0;
    std::unordered_map<InstVector, u32, VectorHash> inst_numbers;
};

/// The flat-buffer dword of a `ReadConst` (low 16 bits of its flags) or `ReadConstBuffer`
/// (bits 48 to 63); 0 means not flattened. Other opcodes stop the process.
void SetFlatbufOffset(IR::Inst* inst, u16 offset);
[[nodiscard]] u16 GetFlatbufOffset(const IR::Inst* inst);

} // namespace Shader::Optimization

/// The walker's access-fault handler: a fault on one of the walker's guest loads (a table
/// pointer into rdi, a dword into r10d) is answered with the value from the guest's backing
/// store, or 0 where nothing is mapped, and the thread resumes after the load. The code is never
/// rewritten. A thread inside a guarded access is left to its recovery when the backing store
/// has nothing. False for every other fault.
bool SrtWalkerSignalHandler(void* context, void* fault_address);
