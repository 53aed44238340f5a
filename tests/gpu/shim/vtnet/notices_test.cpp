// Online notices, invitation prompts, the process id and the host-placement value.

#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "gpu/shim/vtnet/vtnet_notices.h"

namespace Notify = ImGui::QuillNetNotify;

namespace {

// Kinds 0 to 3 each have their own label and colour. Kinds 4, 7 and the largest u32 all fall back
// to the grey Info display, so any unknown kind still gets a label. Alpha is 1 in every case.
TEST(VtNetNotices, LabelsAndColours) {
    struct Case {
        u32 kind;
        const char* label;
        float r, g, b;
    };
    const Case cases[] = {
        {0, "Friend request", 0.9f, 0.8f, 0.3f}, {1, "Friend", 0.4f, 0.9f, 0.4f},
        {2, "Friend", 0.9f, 0.4f, 0.4f},         {3, "Online", 0.4f, 0.8f, 0.9f},
        {4, "Info", 0.8f, 0.8f, 0.8f},           {7, "Info", 0.8f, 0.8f, 0.8f},
        {0xFFFFFFFF, "Info", 0.8f, 0.8f, 0.8f},
    };
    for (const Case& c : cases) {
        const auto d = Notify::DisplayOf(c.kind);
        EXPECT_STREQ(d.label, c.label) << c.kind;
        EXPECT_FLOAT_EQ(d.r, c.r);
        EXPECT_FLOAT_EQ(d.g, c.g);
        EXPECT_FLOAT_EQ(d.b, c.b);
        EXPECT_FLOAT_EQ(d.a, 1.0f);
    }
}

TEST(VtNetNotices, HistoryUnreadAndBound) {
    // History and the unread count are process-wide, so the test empties them first and counts
    // only its own pushes.
    Notify::ClearHistory();
    testing::internal::CaptureStdout();
    Notify::Push(7, "server says hi");
    Notify::Push(Notify::Kind::FriendAdded, "carol");
    // The expected line shows the newline and the escape byte each turned into "?". The stored
    // text at index 2 has the same form, so a name can neither split the line nor reach the
    // terminal as a control code.
    Notify::Push(0, "evil\n\x1b[2Jname");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Co-op: Info: server says hi\nCo-op: Friend: carol\n"
                   "Co-op: Friend request: evil??[2Jname\n");
    EXPECT_EQ(Notify::UnreadCount(), 3u);
    Notify::MarkRead();
    EXPECT_EQ(Notify::UnreadCount(), 0u);
    auto h = Notify::GetHistory();
    ASSERT_EQ(h.size(), 3u);
    // The history keeps pushes oldest first, and it stores the kind as given even when that kind
    // displays as Info.
    EXPECT_EQ(h[0].kind, 7u);
    EXPECT_EQ(h[0].text, "server says hi");
    EXPECT_EQ(h[2].text, "evil??[2Jname");
    Notify::ClearHistory();
    EXPECT_TRUE(Notify::GetHistory().empty());
    EXPECT_EQ(Notify::UnreadCount(), 0u);

    // A server that sends notices without end: the newest stay, the count goes on.
    testing::internal::CaptureStdout();
    // Four threads push 100 notices each at the same time. UnreadCount must reach all 400, while
    // the history stops growing at kMaxHistory.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) {
                Notify::Push(3, std::to_string(t) + ":" + std::to_string(i));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Notify::UnreadCount(), 400u);
    EXPECT_EQ(Notify::GetHistory().size(), Notify::kMaxHistory);
    // One more push on a full history keeps the size at kMaxHistory and puts the new notice at the
    // back, so the oldest entry is the one dropped.
    Notify::Push(4, "last");
    h = Notify::GetHistory();
    ASSERT_EQ(h.size(), Notify::kMaxHistory);
    EXPECT_EQ(h.back().text, "last");
    // Register and Unregister are only called here, and nothing about them is checked.
    Notify::Register();
    Notify::Unregister();
}

TEST(VtNetNotices, InvitationPromptsArePrintedOnly) {
    testing::internal::CaptureStdout();
    // Only one printed line is expected, so Dismiss adds no output.
    ImGui::InvitationPrompt::Push(1, "inv-9", "sess-1", "ann");
    ImGui::InvitationPrompt::Dismiss("inv-9");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Co-op: invitation inv-9 from ann (invitations are not supported yet)\n");
}

TEST(VtNetNotices, ProcessIdAndHostPlacement) {
    EXPECT_EQ(Core::Debugger::GetCurrentPid(), static_cast<u32>(getpid()));
    using namespace Core::Gravemire;
    ClearSeamlessHostPlacementHeader();
    EXPECT_FALSE(GetSeamlessHostPlacementHeader().has_value());
    // The header takes any non-empty value of up to 4096 characters. A 4097-character value or an
    // empty one returns false and leaves the stored 4096-character value in place.
    EXPECT_TRUE(SetSeamlessHostPlacementHeader("room-1"));
    const std::string max(4096, 'p');
    EXPECT_TRUE(SetSeamlessHostPlacementHeader(max));
    EXPECT_EQ(GetSeamlessHostPlacementHeader().value_or(""), max);
    EXPECT_FALSE(SetSeamlessHostPlacementHeader(std::string(4097, 'q')));
    EXPECT_FALSE(SetSeamlessHostPlacementHeader(""));
    EXPECT_EQ(GetSeamlessHostPlacementHeader().value_or(""), max);
    TraceMatching2LeaveRoom(1, 2);
    ClearSeamlessHostPlacementHeader();
    EXPECT_FALSE(GetSeamlessHostPlacementHeader().has_value());
}

} // namespace
