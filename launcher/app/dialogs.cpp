// The DLSS download and HD texture build dialogs that the Game folder page
// opens: what is downloaded from where, the licence consent, what is left to
// build and whether the disk has room.
#include <limits>

#include <imgui.h>

#include "launcher/app/pages.h"
#include "launcher/app/ui_frame.h"
#include "launcher/app/ui_look.h"
#include "launcher/core/process.h"
#include "launcher/core/text.h"

namespace kv8ui {

namespace {

// Pages the HD dialog's buttons open through kv8l::OpenInShell.
constexpr const char* kModelLicenseUrl = "https://creativecommons.org/licenses/by-nc-sa/4.0/";
constexpr const char* kModelPageUrl = "https://huggingface.co/Kim2091/UltraSharp";
constexpr const char* kNcnnPageUrl = "https://pypi.org/project/ncnn/1.0.20261020/";

// Push and pop are paired so the colour does not carry into later widgets.
void Wrapped(std::uint32_t rgb, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, RgbVec(rgb));
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
}

// Gold text in the heading font at size 20; PopFont undoes PushFontSized.
void Heading(const char* text) {
    PushFontSized(FontKind::Heading, 20);
    ImGui::TextColored(RgbVec(colour::kGold), "%s", text);
    ImGui::PopFont();
}

// Opens the popup when request is set, centres it the first time it appears, and fixes its width
// to width * g.scale. Height 0 lets AlwaysAutoResize fit the content, so 640 at scale 1.5 is 960
// pixels wide. True while the modal shows; the caller must then end with ImGui::EndPopup.
bool BeginDialog(const char* id, bool request, float width) {
    // Checking IsPopupOpen avoids reopening the popup on every frame while request stays true.
    if (request && !ImGui::IsPopupOpen(id))
        ImGui::OpenPopup(id);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(width * g.scale, 0));
    return ImGui::BeginPopupModal(id, nullptr,
                                  ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize);
}

// A check box whose label wraps at the dialog's edge.
void Consent(const char* id, const char* label, bool* value) {
    // The ## id gives the checkbox no visible text of its own; the label is drawn beside it,
    // aligned to the box, so it can wrap.
    ImGui::Checkbox(id, value);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextWrapped("%s", label);
}

std::string RepoWithoutScheme() {
    std::string url = kv8l::kDlssRepoUrl;
    const std::size_t scheme = url.find("://");
    return scheme == std::string::npos ? url : url.substr(scheme + 3);
}

} // namespace

// The download button is live only with consent given, no download running and the game closed.
bool DlssDownloadEnabled(bool consent, bool downloading, bool running) {
    return consent && !downloading && !running;
}

bool HdDiskRoom(std::uint64_t free, std::uint64_t needed) {
    // needed + 64 MiB cannot be formed near the top of the range; no disk has that.
    if (needed > std::numeric_limits<std::uint64_t>::max() - kHdDiskMargin)
        return false;
    // Example: needed 1000 MiB with the 64 MiB margin is met by 1064 MiB free, not by 1063.
    return free >= needed + kHdDiskMargin;
}

// Each atomic is loaded once, so the dialog works on fixed values for the frame while they change.
// The fields are loaded one by one, not as a whole.
HdReport HdReportOf(const kv8l::HdState& hd) {
    HdReport r;
    r.known = hd.known.load();
    r.need = hd.need.load();
    r.diskNeeded = hd.diskNeeded.load();
    r.diskFree = hd.diskFree.load();
    // Three levels, the same count HdRemaining and HdStatusText walk.
    for (std::size_t i = 0; i < 3; ++i) {
        r.done[i] = hd.done[i].load();
        r.total[i] = hd.total[i].load();
    }
    return r;
}

// Unknown state counts as nothing left. Otherwise each level adds total minus done in signed 64
// bits; totals 10, 5, 3 and done 4, 5, 0 give 6 + 0 + 3 = 9.
std::int64_t HdRemaining(const HdReport& r) {
    if (!r.known)
        return 0;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < 3; ++i)
        sum += static_cast<std::int64_t>(r.total[i]) - r.done[i];
    return sum;
}

// With nothing left, or unknown state, it says everything is built. Otherwise it lists each
// level's count left, adding how many are made when any are: a level with total 10 and done 4
// reads "name: 6 (4 made already)".
std::string HdStatusText(const HdReport& r) {
    if (HdRemaining(r) == 0)
        return "Everything is built already.";
    std::string text = "To make:";
    for (std::size_t i = 0; i < 3; ++i) {
        text += i == 0 ? "  " : ";  ";
        text += std::string(kv8l::kHdLevelNames[i]) + ": " +
                std::to_string(static_cast<std::int64_t>(r.total[i]) - r.done[i]);
        if (r.done[i] != 0)
            text += " (" + std::to_string(r.done[i]) + " made already)";
    }
    return text;
}

// Both sizes go through kv8l::FormatBytes; HdDialog shows this line in the error colour when
// HdDiskRoom fails.
std::string HdDiskLine(const HdReport& r) {
    return "Disk space: " + kv8l::FormatBytes(r.diskNeeded) + " needed in the data folder, " +
           kv8l::FormatBytes(r.diskFree) + " free.";
}

// Building needs all of: known state, something left, consent when need is nonzero (the case
// labelled "Download and build"), no build running, the game closed, and room on the disk.
bool HdBuildEnabled(const HdReport& r, bool consent, bool building, bool running) {
    return r.known && HdRemaining(r) > 0 && (r.need == 0 || consent) && !building && !running &&
           HdDiskRoom(r.diskFree, r.diskNeeded);
}

// Copies the paths, Python info and checked game folder as they stand at the click. recheck stores
// the same -100 in g.checksTime that StartDlssInstall's done callback stores.
kv8l::HdJob HdJobNow() {
    kv8l::HdJob job;
    job.paths = g.paths;
    job.python = g.pythonInfo;
    job.game = g.checkedGameDir;
    job.gameRunning = g.gameRunning.load();
    job.log = AddLog;
    job.recheck = [] { g.checksTime = -100.0; };
    return job;
}

// Nothing is installed in screenshot mode. Files go to the folder holding g.paths.host, and
// progress is logged through AddLog.
void StartDlssInstall() {
    if (g.screenshotMode)
        return;
    kv8l::DlssInstall job;
    job.folder = g.paths.host.parent_path();
    job.dataFolder = g.paths.data;
    job.log = AddLog;
    job.done = [] { g.checksTime = -100.0; };
    kv8l::InstallDlss(g.dlss, std::move(job));
}

// Runs every frame. d.request opens the modal, and both buttons clear it and close the popup so it
// does not reopen on the next frame.
void DlssDialog() {
    const float s = g.scale;
    kv8l::DlssState& d = g.dlss;
    if (!BeginDialog("dlss_install", d.request, 640))
        return;
    const bool running = g.gameRunning.load();
    Heading("Install NVIDIA DLSS");
    Wrapped(colour::kText,
            "DLSS is NVIDIA software. It is not part of this port and is not shipped with it. The "
            "launcher downloads nvngx_dlss.dll (59 MB) directly from NVIDIA's official DLSS "
            "repository (" +
                RepoWithoutScheme() + ", release " + kv8l::kDlssRelease +
                ") into the game's folder, and keeps each file only if it matches NVIDIA's "
                "published file (SHA-256).");
    Wrapped(colour::kMuted,
            "These files are licensed to you by NVIDIA Corporation under the NVIDIA RTX SDKs "
            "License, not under this port's license. This project is not affiliated with or "
            "endorsed by NVIDIA. Needs a GeForce RTX graphics card; other cards use FSR 3.1. The "
            "port uses DLSS as DLAA (anti-aliasing at native resolution).");
    if (ImGui::Button("Read NVIDIA's license"))
        kv8l::OpenInShell(kv8l::TextPath(kv8l::kDlssLicenseUrl));
    ImGui::SameLine();
    if (ImGui::Button("Open NVIDIA's repository"))
        kv8l::OpenInShell(kv8l::TextPath(kv8l::kDlssRepoUrl));
    Gap(6);
    Consent("##dlss_consent", "I have read NVIDIA's license and accept it for these files",
            &d.consent);
    Gap(6);
    if (PrimaryButton("Download from NVIDIA", ImVec2(220 * s, 0),
                      DlssDownloadEnabled(d.consent, d.downloading.load(), running), 18)) {
        StartDlssInstall();
        d.request = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) {
        d.request = false;
        ImGui::CloseCurrentPopup();
    }
    // The warning shows whenever the game runs, which is also when the download button is
    // disabled.
    if (running)
        Wrapped(colour::kAmber, "Close the game first: it keeps the DLSS files open.");
    ImGui::EndPopup();
}

// As in DlssDialog, request opens the modal and the two buttons clear it. r is a single snapshot,
// so the status text, disk line and button state agree within the frame.
void HdDialog() {
    const float s = g.scale;
    kv8l::HdState& hd = g.hd;
    if (!BeginDialog("hd_build", hd.request, 680))
        return;
    const bool running = g.gameRunning.load();
    Heading("Build HD textures");
    Wrapped(colour::kText,
            "Makes the menus, the HUD, the title banners and the text sharper on high-resolution "
            "screens. The launcher reads those textures from your own game files, enlarges them "
            "2x or 4x on this PC with an AI upscaler and saves them in your data folder. No "
            "upscaled picture comes with the port, and nothing is uploaded.");
    Wrapped(colour::kText, "For that it downloads the upscaler once (41 MB), each file kept only "
                           "if it matches the pinned one (SHA-256):");
    Wrapped(colour::kMuted,
            "- ncnn 1.0.20261020 (7 MB): Tencent's neural-network runtime, BSD 3-Clause license, "
            "the official package from pypi.org. Runs on NVIDIA, AMD and Intel graphics cards "
            "(Vulkan).\n- 4x-UltraSharp (34 MB): the upscaling model by Kim2091, from the "
            "author's own repository on huggingface.co. License: CC BY-NC-SA 4.0 (credit the "
            "author, non-commercial use only, share alike). It is licensed to you by its author, "
            "not under this port's license, and this project is not affiliated with the author.");
    if (ImGui::Button("Read the model's license"))
        kv8l::OpenInShell(kv8l::TextPath(kModelLicenseUrl));
    ImGui::SameLine();
    if (ImGui::Button("Open the model's page"))
        kv8l::OpenInShell(kv8l::TextPath(kModelPageUrl));
    ImGui::SameLine();
    if (ImGui::Button("Open ncnn on PyPI"))
        kv8l::OpenInShell(kv8l::TextPath(kNcnnPageUrl));
    Gap(4);
    const HdReport r = HdReportOf(hd);
    const std::int64_t remaining = HdRemaining(r);
    if (r.known) {
        Wrapped(colour::kText, HdStatusText(r));
        if (remaining != 0)
            Wrapped(HdDiskRoom(r.diskFree, r.diskNeeded) ? colour::kText : colour::kError,
                    HdDiskLine(r));
    } else {
        // queryError is a string, so it is copied under hd.lock; the atomics are read without it.
        std::string error;
        {
            std::lock_guard lock(hd.lock);
            error = hd.queryError;
        }
        // Without known state the dialog shows one of three cases: a query still running, a failed
        // query with its reason (or a default one), or no Python found.
        if (hd.querying.load())
            Wrapped(colour::kMuted, "Checking what is there...");
        else if (g.pythonInfo.found)
            Wrapped(colour::kError,
                    "Cannot build: " + (error.empty() ? "the build tool did not answer" : error) +
                        ".");
        else
            Wrapped(colour::kError, "Python was not found (" + g.pythonInfo.text + ").");
    }
    Wrapped(colour::kMuted,
            "Time: about 8 minutes for everything on a GeForce RTX 4090 (measured; menus and HUD "
            "take 7 of them). Mid-range cards take a few times longer, integrated graphics can "
            "take hours. The time left is measured on your card and shown as soon as the build "
            "starts. The order is menus and HUD, then banners, then text; each finished level is "
            "used at the game's next start. Cancel keeps what is finished and the next build goes "
            "on from there.");
    // The consent box is hidden only when the state is known and nothing needs downloading.
    if (!(r.known && r.need == 0)) {
        Gap(4);
        Consent("##hd_consent",
                "I have read the model's license (CC BY-NC-SA 4.0, non-commercial) and accept it "
                "for this download",
                &hd.consent);
    }
    Gap(6);
    const char* label = r.known && r.need == 0 ? "Build" : "Download and build";
    if (PrimaryButton(label, ImVec2(220 * s, 0),
                      HdBuildEnabled(r, hd.consent, hd.building.load(), running), 18)) {
        // In screenshot mode the button only closes the dialog; no build starts.
        if (!g.screenshotMode)
            kv8l::BuildHd(hd, HdJobNow());
        hd.request = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    // Reads Close when the state is known and nothing is left to build, Cancel otherwise; either
    // way it only closes.
    if (ImGui::Button(r.known && remaining == 0 ? "Close" : "Cancel")) {
        hd.request = false;
        ImGui::CloseCurrentPopup();
    }
    if (running)
        Wrapped(colour::kAmber, "Close the game first: the build uses the graphics card.");
    ImGui::EndPopup();
}

} // namespace kv8ui
