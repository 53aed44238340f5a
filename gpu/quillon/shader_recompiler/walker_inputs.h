#pragma once

// What the resource-table walker of a shader is generated from, kept as plain data: the chain of
// table pointers that starts in the user-data registers and the dwords read through them, as a
// list of operations in evaluation order. The pipeline cache stores this with a shader instead
// of the walker's machine code and has the walker generated again from it when it loads the
// shader; a shader whose walker cannot be generated again is not taken from the cache.

#include <span>
#include <vector>

#include "common/types.h"

namespace Shader {

struct PersistentSrtInfo;

/// One operation. Operands name earlier operations by their index; every operation but `Store`
/// produces a 32-bit value.
///
/// Tables: a table is the guest memory that a 64-bit pointer addresses. The pointer of a read is
/// the little-endian 64-bit value stored where its table operation (arg 0) was read from, kept
/// to its low 48 bits: for a `UserData` operation of register r, user-data words r and r + 1;
/// for a `ReadConst` or `ReadConstBuffer` operation, the dword that operation read and the dword
/// after it. So a chain of reads follows pointers from the user data down through nested
/// tables, the way the shader's scalar loads do.
struct WalkerOp {
    enum Code : u8 {
        UserData = 0,        ///< user-data register `value` (below 16)
        Immediate = 1,       ///< the constant `value`
        ReadConst = 2,       ///< dword at index arg 1 of the table of arg 0 (a 64-bit address)
        ReadConstBuffer = 3, ///< the same through a buffer descriptor, whose first two words
                             ///< hold the table's address (arg 0 names the read of word 0)
        IAdd = 4,
        ISub = 5,
        IMul = 6,
        ShiftLeft = 7,  ///< arg 0 << (arg 1 mod 32)
        ShiftRight = 8, ///< arg 0 >> (arg 1 mod 32), logical
        BitwiseAnd = 9,
        BitwiseOr = 10,
        BitwiseXor = 11,
        BitFieldUExtract = 12, ///< (arg 0 >> (arg 1 mod 32)) keeping arg 2 mod 32 bits (none for
                               ///< a count of 0)
        BitwiseNot = 13,       ///< one operand
        UMin = 14,
        UMax = 15,
        Store = 16, ///< flat-buffer dword `slot` = the read arg 0
        NumCodes = 17,
    };

    u8 code = Immediate;
    u8 reserved = 0;
    u16 slot = 0;
    u32 args[3]{};
    u32 value = 0;
};
static_assert(sizeof(WalkerOp) == 20);

/// A walker's inputs. The operations are in the order the walker copies: each `Store` copies a
/// read into the next flat-buffer dword (16, 17, ...), and a read is copied before it is used
/// as a table or inside another read's index. The generator refuses anything else.
struct WalkerInputs {
    /// At most this many operations are kept or generated.
    static constexpr u32 MaxOps = 1u << 18;

    /// Flat-buffer size in dwords and the index of the DMA mask (0: none), as the walker leaves
    /// them.
    u32 flat_dwords = 16;
    u32 dma_mask_dword = 0;
    std::vector<WalkerOp> ops;

    [[nodiscard]] bool Empty() const {
        return ops.empty();
    }

    /// The stored form: flat_dwords, dma_mask_dword, a u64 operation count and the operations.
    [[nodiscard]] std::vector<u8> Serialize() const;
    /// Parses the stored form; false (and `out` unchanged) when the bytes are not exactly one
    /// well-formed list: an unknown code, an operand that does not name an earlier value, a
    /// store outside the flat buffer or into the user-data words, more than `MaxOps`
    /// operations, or sizes that disagree.
    static bool Parse(std::span<const u8> bytes, WalkerInputs& out);
};

/// Generates a walker from its inputs and fills the description (entry, size, flat-buffer size,
/// DMA mask index); false when it cannot.
using WalkerGenerator = bool (*)(const WalkerInputs& inputs, PersistentSrtInfo& srt_info);

/// Installs the walker generator (the resource-table pass's code generator).
void SetWalkerGenerator(WalkerGenerator generator);
/// Generates the walker through the installed generator; false without one.
bool RegenerateWalker(const WalkerInputs& inputs, PersistentSrtInfo& srt_info);

/// Tells whether an address lies in placed walker code (lock-free; usable in a fault handler).
using WalkerCodeCheck = bool (*)(const void* address);

/// Installs the walker code check (the code registry of the walker generator).
void SetWalkerCodeCheck(WalkerCodeCheck check);
/// Whether an address lies in placed walker code, through the installed check; false without
/// one (then no walker code can have been placed).
[[nodiscard]] bool InWalkerCode(const void* address);

} // namespace Shader
