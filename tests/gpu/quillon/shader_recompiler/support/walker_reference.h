#pragma once

// A plain C++ walker over the same inputs as the generated resource-table walker: it follows the
// table pointers and copies every stored read into the flat buffer, reading guest memory
// directly. The reference for tests and benchmarks of the generated code.

#include <span>
#include <string>

#include "common/types.h"
#include "shader_recompiler/walker_inputs.h"

namespace Kv8Test {

/// The value of a walker operation on constants (the operations' definition in C++).
[[nodiscard]] u32 FoldWalkerOp(u8 code, u32 a, u32 b, u32 c);

/// Copies what the walker of `inputs` copies: `user_data` holds the 16 user-data words, `flat`
/// the flat buffer (at least `inputs.flat_dwords` words; its first 16 are left alone).
void ReferenceWalk(const Shader::WalkerInputs& inputs, const u32* user_data, u32* flat);

/// Builds walker inputs by hand: each call appends one operation and returns its index.
struct WalkerBuilder {
    Shader::WalkerInputs inputs;
    u16 next_slot = 16;

    u32 Add(u8 code, u32 a = 0, u32 b = 0, u32 c = 0, u32 value = 0, u16 slot = 0);
    u32 UserData(u32 reg) {
        return Add(Shader::WalkerOp::UserData, 0, 0, 0, reg);
    }
    u32 Imm(u32 value) {
        return Add(Shader::WalkerOp::Immediate, 0, 0, 0, value);
    }
    u32 Read(u32 table, u32 index) {
        return Add(Shader::WalkerOp::ReadConst, table, index);
    }
    /// Stores `read` into the next flat-buffer dword and returns that dword.
    u16 Store(u32 read);
    /// Reads and stores; returns the read.
    u32 Copy(u32 table, u32 index) {
        const u32 read = Read(table, index);
        Store(read);
        return read;
    }
    /// Sets the flat-buffer size (with a DMA mask after the copies when asked) and returns the
    /// inputs.
    Shader::WalkerInputs Finish(bool dma = false);
};

/// Empty when every instruction of the walker `code` (placed at `address`) is one of the
/// walker's instruction forms, its jumps land on its own instructions, its loads of the
/// globals address name the tail, and the code ends in ret, NOP filler to an address that is a
/// multiple of 8, "VWALKW01" and the address of the walker globals. Otherwise the first
/// offending instruction and why.
[[nodiscard]] std::string CheckWalkerForms(std::span<const u8> code, u64 address);

} // namespace Kv8Test
