/*
 * Wraps one Zydis decoder and formatter, set up once for 64-bit long mode with Intel syntax,
 * behind a process-wide instance. Callers decode raw bytes into an instruction and its operands
 * with decodeInstruction, then pass both to disassembleInst for text.
 */
#include "runtime/fault/decoder.h"

namespace Common {

DecoderImpl::DecoderImpl() {
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
}

DecoderImpl& DecoderImpl::Instance() {
    static DecoderImpl instance;
    return instance;
}

int DecoderImpl::decodeInstruction(ZydisDecodedInstruction& instruction,
                                   ZydisDecodedOperand* operands, const void* bytes,
                                   u64 length) const {
    // The Zydis status collapses to 0 or -1, so callers learn only whether decoding worked, not
    // why it failed.
    ZyanStatus status = ZydisDecoderDecodeFull(&decoder, bytes, length, &instruction, operands);
    return ZYAN_SUCCESS(status) ? 0 : -1;
}

std::string DecoderImpl::disassembleInst(const ZydisDecodedInstruction& instruction,
                                         const ZydisDecodedOperand* operands, u64 address) const {
    char text[256];
    // A formatter failure returns an empty string rather than partial text from the buffer.
    if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&formatter, &instruction, operands,
                                                      instruction.operand_count_visible, text,
                                                      sizeof(text), address, ZYAN_NULL))) {
        return {};
    }
    return text;
}

} // namespace Common
