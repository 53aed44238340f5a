/*
 * Runs the external HD texture tool on detached workers and folds its output lines into the shared
 * HdState. HdCommand builds the common arguments, and HdStatus adds --status while BuildHd adds
 * --download. Neither starts while the building or querying flag is set. Every output line goes
 * through HdLine, which stores numbers in atomics and texts under state.lock. The workers hold the
 * state by reference, so it must outlive them. HdLevelsInstalled reads the marker file in the set
 * folder independently of any run.
 */
#include "launcher/core/hd.h"

#include <cstdio>
#include <fstream>
#include <thread>

namespace kv8l {

namespace {

// True when the line starts with prefix; rest then gets what follows, which is empty when nothing
// follows.
bool Prefix(const std::string& line, const char* prefix, std::string& rest) {
    const std::size_t n = std::char_traits<char>::length(prefix);
    if (line.compare(0, n, prefix) != 0)
        return false;
    rest = line.size() > n ? line.substr(n) : std::string();
    return true;
}

} // namespace

fs::path HdDir(const Paths& paths) {
    return paths.User() / "textures" / "hd";
}

std::uint32_t HdLevelsInstalled(const Paths& paths) {
    std::ifstream in(HdDir(paths) / kHdMarker, std::ios::binary);
    std::string line;
    // A missing file or a first line not starting with "kv8-hd-set 1" counts as no levels
    // installed.
    if (!in || !std::getline(in, line) || line.compare(0, 12, "kv8-hd-set 1") != 0) {
        return 0;
    }
    std::uint32_t levels = 0;
    while (std::getline(in, line)) {
        int n = 0;
        // sscanf returns 1 as soon as %d matches, without confirming the literal " complete", so
        // find checks that the word is there. Example: "level 2 complete" sets bit 1, and levels 1
        // and 3 together give 5.
        if (std::sscanf(line.c_str(), "level %d complete", &n) == 1 && n >= 1 && n <= 3 &&
            line.find(" complete") != std::string::npos) {
            levels |= 1u << (n - 1);
        }
    }
    return levels;
}

ArgList HdCommand(const HdJob& job) {
    // Starts from the interpreter command, which may be several arguments, then adds the tool
    // script and the game, data and cancel-file paths. Callers append the mode.
    ArgList args = job.python.command;
    args.push_back(PathArg(job.paths.port / "tools" / "kv8_hd_textures.py"));
    for (const Wide& a :
         {Wide(u"--game"), PathArg(job.game), Wide(u"--data"), PathArg(job.paths.data),
          Wide(u"--cancel"), PathArg(job.paths.data / kHdCancelFile)}) {
        args.push_back(a);
    }
    return args;
}

void HdLine(HdState& state, const HdJob& job, const std::string& line, std::string& error,
            std::string& last) {
    const char* text = line.c_str();
    unsigned long long a = 0, b = 0;
    int l = 0, d = 0, t = 0;
    std::string rest;
    // Numeric tags are matched with sscanf and text tags with Prefix. A numeric tag whose numbers
    // fail to parse falls through every test and, since it begins with '@', is dropped.
    if (std::sscanf(text, "@need %llu", &a) == 1) {
        state.need.store(a);
    } else if (std::sscanf(text, "@disk %llu %llu", &a, &b) == 2) {
        state.diskNeeded.store(a);
        state.diskFree.store(b);
    } else if (std::sscanf(text, "@download %llu %llu", &a, &b) == 2) {
        state.downloaded.store(a);
        state.downloadTotal.store(b);
    } else if (std::sscanf(text, "@plan %d %d %d", &l, &d, &t) == 3 ||
               std::sscanf(text, "@level %d %d %d", &l, &d, &t) == 3) {
        // @plan and @level fill the same counters; a level outside 1..3 is ignored.
        if (l >= 1 && l <= 3) {
            state.done[l - 1].store(d);
            state.total[l - 1].store(t);
        }
    } else if (std::sscanf(text, "@eta %d", &l) == 1) {
        state.eta.store(l);
    } else if (Prefix(line, "@complete ", rest)) {
        if (job.recheck)
            job.recheck();
    } else if (Prefix(line, "@texture ", rest)) {
        std::lock_guard lock(state.lock);
        state.texture = rest;
    } else if (Prefix(line, "@gpu ", rest)) {
        std::lock_guard lock(state.lock);
        state.gpu = rest;
    } else if (Prefix(line, "@note ", rest)) {
        if (job.log)
            job.log("HD textures: " + rest);
    } else if (Prefix(line, "@error ", rest)) {
        // Only the last @error line is kept; it becomes the failure reason.
        error = rest;
    } else if (!line.empty() && line[0] != '@' && line[0] != '[') {
        last = line;
    }
}

void HdStatus(HdState& state, HdJob job) {
    if (state.building.load() || state.querying.load() || !job.python.found ||
        job.python.command.empty()) {
        return;
    }
    ArgList args = HdCommand(job);
    args.push_back(u"--status");
    // querying is set before the worker starts, so a second call returns early. known stays false
    // until this query exits with 0.
    state.querying.store(true);
    state.known.store(false);
    // The job is moved into the worker so its callbacks live as long as the thread.
    std::thread([&state, job = std::move(job), args = std::move(args)] {
        std::string error, last, runError;
        const int exit = RunCapture(
            args, job.paths.port, CurrentEnvironment(),
            [&](const std::string& line) { HdLine(state, job, line, error, last); }, &runError);
        {
            std::lock_guard lock(state.lock);
            if (exit == 0) {
                state.queryError.clear();
            } else {
                // Reason precedence: the @error text, then the runner's own error, then the last
                // plain line, then the exit code.
                state.queryError = !error.empty()      ? error
                                   : !runError.empty() ? runError
                                   : !last.empty()     ? last
                                                   : "tools/kv8_hd_textures.py did not run (exit " +
                                                         std::to_string(exit) + ")";
            }
        }
        state.known.store(exit == 0);
        // querying is cleared last, after the error text and known are stored.
        state.querying.store(false);
    }).detach();
}

void BuildHd(HdState& state, HdJob job) {
    // A running game refuses silently, while a missing interpreter leaves a failed message for the
    // UI.
    if (state.building.load() || state.querying.load() || job.gameRunning) {
        return;
    }
    if (!job.python.found || job.python.command.empty()) {
        std::lock_guard lock(state.lock);
        state.failed = true;
        state.message = "Not built: Python was not found (" + job.python.text + ").";
        return;
    }
    ArgList args = HdCommand(job);
    args.push_back(u"--download");
    const fs::path cancelFile = job.paths.data / kHdCancelFile;
    std::error_code ec;
    fs::create_directories(job.paths.data, ec);
    // The cancel file is removed both before and after the run, so each build starts without one.
    fs::remove(cancelFile, ec);
    state.downloaded.store(0);
    state.downloadTotal.store(0);
    state.eta.store(-1);
    state.cancel.store(false);
    // building is set before the worker starts, so a second call or a query returns early.
    state.building.store(true);
    {
        std::lock_guard lock(state.lock);
        state.message.clear();
        state.texture.clear();
        state.gpu.clear();
        state.failed = false;
    }
    if (job.log)
        job.log("HD textures: building from the game files");
    std::thread([&state, job = std::move(job), args = std::move(args), cancelFile] {
        std::string error, last, runError;
        const int exit = RunCapture(
            args, job.paths.port, CurrentEnvironment(),
            [&](const std::string& line) { HdLine(state, job, line, error, last); }, &runError);
        std::error_code ec;
        fs::remove(cancelFile, ec);
        std::string reason;
        // With exit 0 or an @error line, the reason is the @error text, which is empty on a clean
        // success. Otherwise it is the runner's error, the last plain line, or the exit code.
        if (exit == 0 || !error.empty()) {
            reason = error;
        } else {
            reason = !runError.empty() ? runError
                     : !last.empty()   ? last
                                       : "the build stopped (exit " + std::to_string(exit) + ")";
        }
        // A reason of exactly "cancelled" is not marked failed and gets the message that finished
        // work stays.
        const bool cancelled = reason == "cancelled";
        {
            std::lock_guard lock(state.lock);
            state.failed = exit != 0 && !cancelled;
            state.message =
                exit == 0
                    ? "HD textures built. The game uses them from its next start (Settings, HD "
                      "textures)."
                : cancelled ? "Stopped. What is finished stays, and Build goes on from there."
                            : "Stopped: " + reason + ". What is finished stays.";
        }
        if (job.log)
            job.log(exit == 0 ? std::string("HD textures: built") : "HD textures: " + reason);
        if (job.recheck)
            job.recheck();
        // building is cleared only after the message is stored and the recheck is requested.
        state.building.store(false);
    }).detach();
}

} // namespace kv8l
