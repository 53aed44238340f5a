// The party and partner-subscription libraries: fixed answers and their registrations.

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_party.h"
#include "tests/gpu/quillon/core/libraries/np/np_nid_util.h"

namespace {

using namespace Libraries::Np;

// Before sceNpEAAccessInitialize every call reports kErrNotInitialized, even with a null output
// pointer, so the library checks its state before it checks arguments.
TEST(NpPartner, FlagAndAnswers) {
    // The flag starts true so the test can see that a call made before initialization leaves the
    // caller's answer untouched.
    bool answer = true;
    EXPECT_EQ(NpPartner::sceNpHasEAAccessSubscription(0, &answer), NpPartner::kErrNotInitialized);
    EXPECT_TRUE(answer);
    EXPECT_EQ(NpPartner::sceNpHasEAAccessSubscription(0, nullptr), NpPartner::kErrNotInitialized);
    EXPECT_EQ(NpPartner::sceNpHasEAAccessSubscriptionAbortRequest(), NpPartner::kErrNotInitialized);
    EXPECT_EQ(NpPartner::sceNpEAAccessTerminate(), NpPartner::kErrNotInitialized);
    EXPECT_EQ(NpPartner::sceNpEAAccessInitialize(), 0);
    // A second initialize also returns 0, and the single terminate below then ends the library, so
    // initialization is a flag and not a count.
    EXPECT_EQ(NpPartner::sceNpEAAccessInitialize(), 0);
    // Once initialized, the query for user 7 writes false into the answer and returns 0.
    EXPECT_EQ(NpPartner::sceNpHasEAAccessSubscription(7, &answer), 0);
    EXPECT_FALSE(answer);
    // After initialization the same null pointer is reported as an invalid argument instead.
    EXPECT_EQ(NpPartner::sceNpHasEAAccessSubscription(0, nullptr), NpPartner::kErrInvalidArgument);
    EXPECT_EQ(NpPartner::sceNpHasEAAccessSubscriptionAbortRequest(), 0);
    EXPECT_EQ(NpPartner::sceNpEAAccessTerminate(), 0);
    // A terminate with nothing to end reports kErrNotInitialized, just like the calls made before
    // the first initialize.
    EXPECT_EQ(NpPartner::sceNpEAAccessTerminate(), NpPartner::kErrNotInitialized);
}

TEST(NpParty, FixedAnswers) {
    // The buffer is filled with 0xAA so the test sees exactly which bytes sceNpPartyGetState
    // writes: it stores 2 and 0 in the first two bytes and leaves the last two as they were.
    u8 state[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(NpParty::sceNpPartyGetState(reinterpret_cast<NpParty::OrbisNpPartyState*>(state)), 0);
    const u8 want[4] = {2, 0, 0xAA, 0xAA};
    EXPECT_EQ(std::memcmp(state, want, 4), 0);
    // A null state pointer is not an error; the call still returns 0.
    EXPECT_EQ(NpParty::sceNpPartyGetState(nullptr), 0);
    // Each round ends with sceNpPartyInitialize, so the second round repeats the same calls after
    // an initialize; the answers must match in both rounds, and a repeated initialize still
    // returns 0.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(NpParty::sceNpPartyGetMembers(), NpParty::kErrNoMembers);
        EXPECT_EQ(NpParty::sceNpPartyGetMembersA(), NpParty::kErrNoMembers);
        EXPECT_EQ(NpParty::sceNpPartyGetMemberInfo(), NpParty::kErrNoMembers);
        EXPECT_EQ(NpParty::sceNpPartyGetMemberInfoA(), NpParty::kErrNoMembers);
        EXPECT_EQ(NpParty::sceNpPartyGetStateAsUser(), 0);
        EXPECT_EQ(NpParty::sceNpPartyJoin(), 0);
        EXPECT_EQ(NpParty::sceNpPartyInitialize(), 0);
    }
    EXPECT_EQ(NpParty::sceNpPartyTerminate(), 0);
}

TEST(NpPartyRegistration, RowsWithTheGeneratorsNids) {
    const std::vector<std::string> party = {"sceNpPartyCheckCallback",
                                            "sceNpPartyCreate",
                                            "sceNpPartyCreateA",
                                            "sceNpPartyGetId",
                                            "sceNpPartyGetMemberInfo",
                                            "sceNpPartyGetMemberInfoA",
                                            "sceNpPartyGetMembers",
                                            "sceNpPartyGetMembersA",
                                            "sceNpPartyGetMemberSessionInfo",
                                            "sceNpPartyGetMemberVoiceInfo",
                                            "sceNpPartyGetState",
                                            "sceNpPartyGetStateAsUser",
                                            "sceNpPartyGetStateAsUserA",
                                            "sceNpPartyGetVoiceChatPriority",
                                            "sceNpPartyInitialize",
                                            "sceNpPartyJoin",
                                            "sceNpPartyLeave",
                                            "sceNpPartyRegisterHandler",
                                            "sceNpPartyRegisterHandlerA",
                                            "sceNpPartyRegisterPrivateHandler",
                                            "sceNpPartySendBinaryMessage",
                                            "sceNpPartySetVoiceChatPriority",
                                            "sceNpPartyShowInvitationList",
                                            "sceNpPartyShowInvitationListA",
                                            "sceNpPartyTerminate",
                                            "sceNpPartyUnregisterPrivateHandler"};
    // The compat library registers these six names again.
    const std::vector<std::string> compat = {
        "sceNpPartyCreate",         "sceNpPartyGetMemberInfo",   "sceNpPartyGetMembers",
        "sceNpPartyGetStateAsUser", "sceNpPartyRegisterHandler", "sceNpPartyShowInvitationList"};
    const std::vector<std::string> partner = {
        "sceNpEAAccessTerminate", "sceNpHasEAAccessSubscriptionAbortRequest",
        "sceNpEAAccessInitialize", "sceNpHasEAAccessSubscription"};
    // The compat names are already in party, so only party and partner are sent to the generator,
    // and each name appears once.
    std::vector<std::string> all = party;
    all.insert(all.end(), partner.begin(), partner.end());
    const auto nids = nptest::GeneratorNids(all);
    // The sizes differ if the Python run fails, if popen fails, or if any name prints no NID.
    ASSERT_EQ(nids.size(), all.size());

    Core::Loader::SymbolsResolver sym;
    NpParty::RegisterLib(&sym);
    const auto rows = nptest::Registrations(sym);
    // 32 rows: the 26 libSceNpParty exports, followed by the 6 compat rows.
    ASSERT_EQ(rows.size(), 32u);
    std::map<std::string, u64> address;
    // Rows are read back in registration order, so row i must belong to party[i], in exactly the
    // order of that list.
    for (std::size_t i = 0; i < 26; ++i) {
        EXPECT_EQ(rows[i].nid, nids.at(party[i])) << party[i];
        EXPECT_EQ(rows[i].library, "libSceNpParty");
        EXPECT_EQ(rows[i].module, "libSceNpParty");
        // The address is kept by name so each compat row can be checked against the export it
        // repeats.
        address[party[i]] = rows[i].address;
    }
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(rows[26 + i].nid, nids.at(compat[i])) << compat[i];
        EXPECT_EQ(rows[26 + i].library, "libSceNpPartyCompat");
        EXPECT_EQ(rows[26 + i].module, "libSceNpParty");
        // A compat row keeps the module libSceNpParty and the address of the libSceNpParty export
        // with the same name.
        EXPECT_EQ(rows[26 + i].address, address.at(compat[i]));
    }

    // The partner library gets its own resolver, so its rows are counted and indexed separately
    // from the party rows.
    Core::Loader::SymbolsResolver partner_sym;
    NpPartner::RegisterLib(&partner_sym);
    const auto partner_rows = nptest::Registrations(partner_sym);
    ASSERT_EQ(partner_rows.size(), 4u);
    // Partner rows follow the order of the partner list, which is not alphabetical. Their
    // addresses are not checked.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(partner_rows[i].nid, nids.at(partner[i])) << partner[i];
        EXPECT_EQ(partner_rows[i].library, "libSceNpPartner001");
        EXPECT_EQ(partner_rows[i].module, "libSceNpPartner001");
    }
}

} // namespace
