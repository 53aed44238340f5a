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
struct WalkerOp {
    enum Code : u8 {
        UserData = 0,        ///< user-data register `value`
        Immediate = 1,       ///< the constant `value`
        ReadConst = 2,       ///< dword at the 48-bit address (args 0 low, 1 high) + 4 * arg 2
        ReadConstBuffer = 3, ///< dword at the base of the buffer descriptor whose first two
                             ///< words are args 0 and 1, + 4 * arg 2
        IAdd = 4,
        ISub = 5,
        IMul = 6,
        ShiftLeft = 7,
        ShiftRight = 8,
        BitwiseAnd = 9,
        BitwiseOr = 10,
        BitwiseXor = 11,
        BitFieldUExtract = 12, ///< arg 0 >> arg 1, keeping arg 2 bits
        BitwiseNot = 13,       ///< one operand
        UMin = 14,
        UMax = 15,
        Store = 16, ///< flat-buffer dword `slot` = arg 0
        NumCodes = 17,
    };

    u8 code = Immediate;
    u8 reserved = 0;
    u16 slot = 0;
    u32 args[3]{};
    u32 value = 0;
};
static_assert(sizeof(WalkerOp) == 20);

struct WalkerInputs {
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
    /// store outside the flat buffer or into the user-data words, or sizes that disagree.
    static bool Parse(std::span<const u8> bytes, WalkerInputs& out);
};

/// Generates a walker from its inputs and fills the description (entry, size, flat-buffer size,
/// DMA mask index); false when it cannot.
using WalkerGenerator = bool (*)(const WalkerInputs& inputs, PersistentSrtInfo& srt_info);

/// Installs the walker generator (the resource-table pass's code generator).
void SetWalkerGenerator(WalkerGenerator generator);
/// Generates the walker through the installed generator; false without one.
bool RegenerateWalker(const WalkerInputs& inputs, PersistentSrtInfo& srt_info);

} // namespace Shader
