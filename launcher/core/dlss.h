// NVIDIA's DLSS runtime: the pinned release, the files the host looks for
// beside its program, and the download that places them there. A file is kept
// only when its size and SHA-256 digest match the pinned values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/core/process.h"

namespace kv8l {

struct DlssFile {
    const char16_t* name; // file name
    const char* sha256;   // expected SHA-256, 64 lower-case hexadecimal digits ("" when not pinned)
    std::uint64_t size;   // expected size in bytes
    bool optional;        // only checked and removed, never downloaded
};

inline constexpr const char* kDlssRelease = "v310.9.16";
inline constexpr const char* kDlssRepoUrl = "https://github.com/NVIDIA/DLSS";
inline constexpr const char* kDlssLicenseUrl =
    "https://github.com/NVIDIA/DLSS/blob/v310.9.16/LICENSE.txt";
inline constexpr const char* kDlssRawBase = "https://raw.githubusercontent.com/NVIDIA/DLSS/";
// The cancel file in the data folder.
inline constexpr const char* kDlssCancelFile = "dlss-download.cancel";

// nvngx_dlss.dll (super resolution), then nvngx_dlssg.dll (frame generation,
// optional).
const std::vector<DlssFile>& DlssFiles();
// Whether every file the download fetches has its SHA-256 digest pinned (without one, no
// downloaded file is kept), and the sentence that says so on the Game folder page.
bool DlssDigestsPinned();
inline constexpr const char* kDlssNotPinned =
    "no SHA-256 digests of NVIDIA's files are pinned: the download keeps no file";
// The download address of one file of the pinned release.
Wide DlssUrl(const DlssFile& file);

struct DlssState {
    bool request = false;
    bool consent = false;
    std::atomic<bool> downloading{false};
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> received{0};
    std::uint64_t total = 0;
    std::mutex lock; // guards message and failed
    std::string message;
    bool failed = false;
};

// What one install needs besides the state.
struct DlssInstall {
    fs::path folder;     // where the files go: the host program's folder
    fs::path dataFolder; // holds the cancel file
    std::vector<DlssFile> files = DlssFiles();
    std::function<Wide(const DlssFile&)> url = DlssUrl;
    std::string caFile;         // trusted certificates; empty: the system's
    LineCallback log;           // the launcher's log
    std::function<void()> done; // after every run (asks for fresh checks)
};

// Starts the download of every file that is not optional on a worker thread
// of its own; does nothing while a download runs. The worker reports through
// the state's message ("Installed NVIDIA DLSS ..." or "Not installed: ...")
// and the log. A stale cancel file is removed before the run and the cancel
// file again after it; creating it (or setting `cancel`) stops the download.
void InstallDlss(DlssState& state, DlssInstall job);

} // namespace kv8l
