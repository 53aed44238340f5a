/*
 * Holds the pinned DLSS file list and runs its download. InstallDlss prepares the shared DlssState
 * on the calling thread, then moves the job into a detached thread. That thread fetches each
 * non-optional file with DownloadFile, reports cumulative progress and the outcome through the
 * state, the log callback and done, and clears downloading as its last step. The state must
 * outlive that thread, which holds it by reference.
 */
#include "launcher/core/dlss.h"

#include <chrono>
#include <string_view>
#include <thread>

#include "launcher/core/download.h"
#include "launcher/core/paths.h"

namespace kv8l {

const std::vector<DlssFile>& DlssFiles() {
    // The digests are NVIDIA's published SHA-256 values of the release's
    // files; a file whose digest is not pinned here is never kept.
    static const std::vector<DlssFile> kFiles = {
        {DlssFiles::kSuperResolutionWide, "", 58956912, false},
        {DlssFiles::kFrameGenerationWide, "", 7506544, true},
    };
    return kFiles;
}

bool DlssDigestsPinned() {
    for (const DlssFile& file : DlssFiles()) {
        const std::string_view digest = file.sha256;
        // Optional files are exempt; every other file needs exactly 64 hex digits in either case,
        // since DownloadFile lower-cases the digest before comparing.
        if (!file.optional &&
            (digest.size() != 64 ||
             digest.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos))
            return false;
    }
    return true;
}

Wide DlssUrl(const DlssFile& file) {
    return Widen(kDlssRawBase) + Widen(kDlssRelease) + u"/lib/Windows_x86_64/rel/" + file.name;
}

void InstallDlss(DlssState& state, DlssInstall job) {
    // One run at a time: downloading is set before the thread starts and cleared only at the end
    // of the thread.
    if (state.downloading.load()) {
        return;
    }
    const fs::path cancelFile = job.dataFolder / kDlssCancelFile;
    std::error_code ec;
    fs::create_directories(job.dataFolder, ec);
    fs::remove(cancelFile, ec);

    // Optional files are never fetched, so the total counts only the others and matches what
    // received can reach.
    std::uint64_t total = 0;
    for (const DlssFile& file : job.files) {
        if (!file.optional)
            total += file.size;
    }
    state.total = total;
    state.received.store(0);
    state.cancel.store(false);
    state.downloading.store(true);
    {
        std::lock_guard lock(state.lock);
        state.message = "Downloading from NVIDIA...";
        state.failed = false;
    }

    std::thread([&state, job = std::move(job), cancelFile] {
        std::string reason;
        bool ok = true;
        std::uint64_t before = 0;
        std::atomic<bool> stop{false};
        auto lastCheck = std::chrono::steady_clock::now();
        for (const DlssFile& file : job.files) {
            if (file.optional)
                continue;
            DownloadRequest request;
            request.url = Narrow(job.url(file));
            request.destination = job.folder / TextPath(Narrow(file.name));
            request.sha256 = file.sha256;
            request.size = file.size;
            request.caFile = job.caFile;
            ok = DownloadFile(
                request,
                [&](std::uint64_t got) {
                    // before holds the sizes of the files already finished, so received counts
                    // across files: after a 100-byte first file, 30 bytes of the second show as
                    // 130.
                    state.received.store(before + got);
                    const auto now = std::chrono::steady_clock::now();
                    // The cancel flag and the cancel file are checked at most every 200 ms; the
                    // result goes into stop, which DownloadFile reads on each received chunk.
                    if (now - lastCheck >= std::chrono::milliseconds(200)) {
                        lastCheck = now;
                        stop.store(state.cancel.load() || IsFile(cancelFile));
                    }
                },
                &stop, reason);
            if (!ok)
                break;
            before += file.size;
        }
        std::error_code ec;
        fs::remove(cancelFile, ec);
        {
            std::lock_guard lock(state.lock);
            state.failed = !ok;
            state.message = ok ? std::string("Installed NVIDIA DLSS ") + kDlssRelease +
                                     " from NVIDIA's repository."
                               : "Not installed: " + reason;
        }
        if (job.log) {
            job.log(ok ? std::string("DLSS: installed NVIDIA DLSS ") + kDlssRelease +
                             " (SHA-256 verified)"
                       : "DLSS: " + reason);
        }
        // done runs while downloading is still true.
        if (job.done)
            job.done();
        state.downloading.store(false);
    }).detach();
}

} // namespace kv8l
