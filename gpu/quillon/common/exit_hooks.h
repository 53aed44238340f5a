#pragma once

// Work the host does when it ends normally (the game calls exit, the window is closed, the
// host restarts itself): those paths end the process at once, without static destructors,
// so whatever must be undone outside the process (for example port mappings on the
// network's gateway) registers a hook here.

namespace Common {

/// Registers a hook; hooks run newest first. Any thread.
void AtHostExit(void (*hook)());

/// Runs the registered hooks, once: later calls return at once. Any thread.
void RunHostExitHooks();

} // namespace Common
