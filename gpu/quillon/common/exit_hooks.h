#pragma once

// Work the host does when it ends normally (the game calls exit, the window is closed, the
// host restarts itself): those paths end the process at once, without static destructors,
// so whatever must be undone outside the process (for example port mappings on the
// network's gateway) registers a hook here.

namespace Common {

/// Who ends the host: the game itself (its exit, a restart it asked for), or the player or
/// the system (the window closed, a quit signal, the menu's quit or restart) while the
/// game's threads may be in the middle of their work.
enum class HostEnd { Game, Player };

/// Registers a hook; hooks run newest first. Any thread.
void AtHostExit(void (*hook)());

/// Runs the registered hooks, once: later calls return at once. Any thread.
void RunHostExitHooks(HostEnd end = HostEnd::Game);

/// How the host is ending, for the hooks while they run (Game otherwise).
HostEnd CurrentHostEnd();

} // namespace Common
