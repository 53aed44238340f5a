#pragma once

// Registration of the network and online-service libraries in the HLE symbol table.

extern "C" {

/// Registers, in this order: Net, NetCtl, then the HTTP, SSL and online-service
/// libraries as they are built. Called once at start-up, before imports are bound.
void vtnet_register();

} // extern "C"
