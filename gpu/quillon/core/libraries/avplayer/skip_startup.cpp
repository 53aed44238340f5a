#include "core/libraries/avplayer/skip_startup.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Libraries::AvPlayer {

namespace {

constexpr const char* kDefaultList = "movie/000.mp4,movie/001.mp4,movie/036.mp4";

std::mutex list_mutex;
std::optional<std::vector<std::string>> pending;

std::vector<std::string> BuildList() {
    std::vector<std::string> list;
    const char* intro = std::getenv("VT_SKIP_INTRO");
    if (intro != nullptr && intro[0] == '0') {
        return list;
    }
    const char* movies = std::getenv("VT_SKIP_MOVIES");
    const std::string text = movies != nullptr ? movies : kDefaultList;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) {
            list.push_back(text.substr(start, end - start));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return list;
}

} // namespace

bool SkipStartupMovie(std::string_view path) {
    std::lock_guard lock(list_mutex);
    if (!pending) {
        pending = BuildList();
    }
    for (auto it = pending->begin(); it != pending->end(); ++it) {
        if (path.size() >= it->size() && path.substr(path.size() - it->size()) == *it) {
            pending->erase(it);
            std::printf("AvPlayer: skipping start-up movie %.*s (VT_SKIP_INTRO=0 plays it)\n",
                        static_cast<int>(path.size()), path.data());
            return true;
        }
    }
    return false;
}

void ResetSkipListForTest() {
    std::lock_guard lock(list_mutex);
    pending.reset();
}

} // namespace Libraries::AvPlayer
