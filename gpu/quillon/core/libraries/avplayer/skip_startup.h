#pragma once

// The movies the game plays when it starts are skipped by default: each listed path
// ending matches one opening, after which the same movie plays normally.

#include <string_view>

namespace Libraries::AvPlayer {

/// True when the movie is to be skipped (its entry is then removed from the list).
/// VT_SKIP_INTRO beginning with "0" turns skipping off; VT_SKIP_MOVIES is the
/// comma-separated list of path endings (default three start-up movies).
bool SkipStartupMovie(std::string_view path);

/// Test support: forgets the list so that the next check builds it again from the
/// environment.
void ResetSkipListForTest();

} // namespace Libraries::AvPlayer
