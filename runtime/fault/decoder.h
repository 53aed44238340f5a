#pragma once

// A small x86-64 decoder wrapper (Zydis): 64-bit long mode, Intel syntax.

#include <string>

#include <Zydis/Zydis.h>

#include "common/types.h"

namespace Common {

class DecoderImpl {
public:
    DecoderImpl();

    // The process-wide instance (created on first use).
    static DecoderImpl& Instance();

    // Decodes one instruction with all its operands; negative on failure.
    int decodeInstruction(ZydisDecodedInstruction& instruction, ZydisDecodedOperand* operands,
                          const void* bytes, u64 length) const;

    // Formats the instruction (at most 255 characters) for the runtime address.
    std::string disassembleInst(const ZydisDecodedInstruction& instruction,
                                const ZydisDecodedOperand* operands, u64 address) const;

private:
    ZydisDecoder decoder;
    ZydisFormatter formatter;
};

} // namespace Common
