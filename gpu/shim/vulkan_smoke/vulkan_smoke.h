#pragma once

// Checks without any game that the machine's Vulkan driver can create a device,
// record and submit a command buffer and return the written data to the host.
// Returns 0 when the readback matched, 1 otherwise. Any failing Vulkan call
// ends the process with code 1 after naming the call.
int vulkan_smoke();
