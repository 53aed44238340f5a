// The local user profile as the environment sets it; each program of CMakeLists.txt runs
// this with other switches (the profile is read once per process) and names the values
// it expects.

#include <gtest/gtest.h>

#include "core/libraries/np/np_manager.h"
#include "core/libraries/np/user_settings.h"

TEST(NpProfile, ValuesFromTheEnvironment) {
    const User& user = UserSettingsImpl::GetInstance().GetUser();
    EXPECT_EQ(user.user_id, 1);
    EXPECT_TRUE(user.logged_in);
    EXPECT_EQ(user.user_name, EXPECT_NAME);
    EXPECT_EQ(user.npid, EXPECT_NPID);
    EXPECT_EQ(user.quillnet_enabled, !std::string(EXPECT_NPID).empty());
    EXPECT_EQ(user.password, EXPECT_PASSWORD);
    EXPECT_EQ(user.country, EXPECT_COUNTRY);
    EXPECT_EQ(user.language, EXPECT_LANGUAGE);
    EXPECT_EQ(user.age, 30);
    EXPECT_EQ(user.birth_date, "1994-01-01");
    // The exports check the texts; the profile keeps them as given.
    using namespace Libraries::Np::NpManager;
    bool signed_up = true;
    EXPECT_EQ(sceNpHasSignedUp(1, &signed_up), 0);
    EXPECT_EQ(signed_up, user.quillnet_enabled);
}
