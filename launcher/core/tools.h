// The common contract of the external Python tools delivered in the port
// folder: the interpreter command, the script, its arguments; run in the port
// folder with the caller's environment; output lines as they come; exit code 0
// is success.
#pragma once

#include <string>

#include "launcher/core/process.h"
#include "launcher/core/python.h"

namespace kv8l {

// The argument list: the interpreter command, port/script, then `args`.
ArgList ToolCommand(const PythonInfo& python, const fs::path& port, const fs::path& script,
                    const ArgList& args);

// Runs a tool through RunCapture in the port folder. Gives its exit code, or
// -1 with `error` set when no interpreter was found or it could not start.
int RunTool(const PythonInfo& python, const fs::path& port, const fs::path& script,
            const ArgList& args, const EnvMap& env, const LineCallback& onLine,
            std::string* error = nullptr);

} // namespace kv8l
