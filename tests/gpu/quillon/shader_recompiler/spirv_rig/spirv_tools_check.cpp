/*
 * Wraps the SPIRV-Tools library for the Vulkan 1.3 target environment. Each function builds its
 * own SpirvTools instance, so calls share no state and need no particular order. Validation and
 * assembly gather the library's diagnostics into a string through a message consumer, while
 * disassembly reports failure only as an empty result.
 */
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/spirv_tools_check.h"

#include <spirv-tools/libspirv.hpp>

namespace Kv8Test {

std::optional<std::string> ValidateSpirv(std::span<const u32> words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string messages;
    tools.SetMessageConsumer([&messages](spv_message_level_t, const char*,
                                         const spv_position_t& position, const char* message) {
        // Each diagnostic becomes one line prefixed with the word index the validator reports, for
        // example "word 37: ..." for a problem at word 37.
        messages += "word " + std::to_string(position.index) + ": " + message + "\n";
    });
    spvtools::ValidatorOptions options;
    if (!tools.Validate(words.data(), words.size(), options)) {
        // The validator can fail without calling the consumer; the fixed text keeps the optional
        // non-empty so callers still see the failure.
        return messages.empty() ? std::string{"invalid module"} : messages;
    }
    return std::nullopt;
}

std::string DisassembleSpirv(std::span<const u32> words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string text;
    if (!tools.Disassemble(words.data(), words.size(), &text, SPV_BINARY_TO_TEXT_OPTION_NONE)) {
        return {};
    }
    return text;
}

std::vector<u32> AssembleSpirv(const std::string& text, std::string* error) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string messages;
    tools.SetMessageConsumer(
        [&messages](spv_message_level_t, const char*, const spv_position_t&, const char* message) {
            messages += message;
            messages += '\n';
        });
    std::vector<u32> binary;
    // Keeps the %N ids as written instead of renumbering them, so ids in the assembled binary
    // match the numbers in the text.
    if (!tools.Assemble(text, &binary, SPV_TEXT_TO_BINARY_OPTION_PRESERVE_NUMERIC_IDS)) {
        if (error) {
            *error = messages;
        }
        return {};
    }
    return binary;
}

} // namespace Kv8Test
