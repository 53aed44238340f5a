/*
 * Builds the single user profile from environment variables, falling back to fixed defaults, and
 * hands it out through one function-local static that is built on first use.
 */
#include "core/libraries/np/user_settings.h"

#include <cstdlib>

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// A variable that is set to an empty string counts as unset and gets the fallback.
std::string EnvOr(const char* name, const char* fallback) {
    std::string value = Env(name);
    return value.empty() ? std::string(fallback) : value;
}

} // namespace

UserManager::UserManager() {
    // Some of these first assignments, such as logged_in, country and language, are overwritten
    // further down.
    user.user_id = 1;
    user.logged_in = false;
    user.quillnet_enabled = false;
    user.country = "us";
    user.language = "en";
    user.age = 30;
    user.birth_date = "1994-01-01";
    user.user_name = EnvOr("VT_USER_NAME", "Zazive");
    user.logged_in = true;
    user.npid = Env("VT_QUILLNET_NPID");
    user.password = Env("VT_QUILLNET_PASSWORD");
    user.token = Env("VT_QUILLNET_TOKEN");
    // Online access is enabled by a non-empty npid alone; the password and token are not checked.
    user.quillnet_enabled = !user.npid.empty();
    user.country = EnvOr("VT_NP_COUNTRY", "us");
    user.language = EnvOr("VT_NP_LANGUAGE", "en");
}

const UserManager& UserSettingsImpl::GetInstance() {
    static const UserManager instance;
    return instance;
}
