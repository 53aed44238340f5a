#pragma once

// The one local user the host presents to the game's online side: user 1, always logged
// in, with the online credentials and account facts taken from environment switches when
// the profile is first used. Nothing is stored on disk and nothing changes it afterwards.

#include <string>

#include "common/types.h"

struct User {
    s32 user_id = 1;
    std::string user_name;
    bool logged_in = false;
    std::string npid;     // VT_QUILLNET_NPID
    std::string password; // VT_QUILLNET_PASSWORD; never logged
    std::string token;    // VT_QUILLNET_TOKEN; never logged
    bool quillnet_enabled = false;
    std::string country;
    std::string language;
    u8 age = 30;
    std::string birth_date;
};

class UserManager {
public:
    UserManager();

    const User& GetUser() const {
        return user;
    }

private:
    User user;
};

struct UserSettingsImpl {
    /// The process-wide profile, built on first use (thread-safe) and read-only after.
    static const UserManager& GetInstance();
};
