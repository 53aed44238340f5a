#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitVectorMemory(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

} // namespace Shader::Gcn
