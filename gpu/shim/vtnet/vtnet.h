#pragma once

// Start-up entry points of the network and online-service side.

extern "C" {

/// Records the game's identity (folder, title id, title, application version; each may
/// be null) and its NP communication ids, and prints the "Co-op: " status line.
void vtnet_configure(const char* game_folder, const char* title_id, const char* title,
                     const char* version);

/// Registers, in this fixed order: Net, NetCtl, Http, Http2, Ssl, Ssl2, then the
/// online-service libraries as they are built. Called once at start-up, after
/// vtnet_configure and before imports are bound.
void vtnet_register();

} // extern "C"
