#pragma once

// The kernel service thread ("vt:kernel_service") and the kernel I/O context
// on which it runs the event-queue timers.

#include <boost/asio/io_context.hpp>

namespace Libraries::Kernel {

/// The kernel I/O context. Timers are armed on it from any thread; only the
/// service thread runs it.
boost::asio::io_context& KernelIoContext();

/// Starts the service thread (idempotent).
void StartKernelService();

/// Stops and joins the service thread (idempotent); used at shutdown and by tests.
void StopKernelService();

/// Tells the service thread that work was queued on the I/O context.
void KernelSignalRequest();

} // namespace Libraries::Kernel
