// File names of NVIDIA DLSS on this platform: the bridge library the host loads from its own
// folder, the NGX library the bridge loads from its DLL folder (the host's folder), and the
// runtime files of NVIDIA's release that the launcher's download would place beside the host.
// The host's checks, the launcher's checks and downloads and every message that names a file
// take them from here.
#pragma once

namespace DlssFiles {

/// The bridge library (exports only `VtDlssGetApi`).
inline constexpr const char* kBridge = "libvtport_dlss.so";
/// NGX's entry points, loaded by the bridge from its DLL folder.
inline constexpr const char* kNgx = "libnvsdk_ngx.so";
/// The file beside the host without which the bridge cannot work here: the NGX library it
/// loads. The host offers DLSS, and the launcher calls it installed, only when this file and the
/// bridge are both there.
inline constexpr const char* kRuntime = kNgx;
/// The super-resolution runtime of NVIDIA's release (what the launcher's download fetches).
inline constexpr const char* kSuperResolution = "nvngx_dlss.dll";
inline constexpr const char16_t* kSuperResolutionWide = u"nvngx_dlss.dll";
/// The frame-generation runtime (optional).
inline constexpr const char* kFrameGeneration = "nvngx_dlssg.dll";
inline constexpr const char16_t* kFrameGenerationWide = u"nvngx_dlssg.dll";

} // namespace DlssFiles
