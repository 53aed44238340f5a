/*
 * Turns a tool run into one argument list (interpreter command, then port/script, then the
 * caller's arguments) and hands it to RunCapture with the port folder as working folder.
 */
#include "launcher/core/tools.h"

namespace kv8l {

ArgList ToolCommand(const PythonInfo& python, const fs::path& port, const fs::path& script,
                    const ArgList& args) {
    ArgList command = python.command;
    command.push_back(Widen(PathText(port / script)));
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

int RunTool(const PythonInfo& python, const fs::path& port, const fs::path& script,
            const ArgList& args, const EnvMap& env, const LineCallback& onLine,
            std::string* error) {
    // Without this check the argument list would start with port/script itself.
    if (python.command.empty()) {
        if (error)
            *error = "no Python interpreter";
        return -1;
    }
    return RunCapture(ToolCommand(python, port, script, args), port, env, onLine, error);
}

} // namespace kv8l
