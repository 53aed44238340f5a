// The text-input dialog and its UTF-8 / UTF-16 conversions. Expected values of
// the malformed cases come from Python's codecs (errors="replace"), which
// replace each maximal malformed subsequence with U+FFFD; the three-byte form of
// a surrogate unit is the exception: it stands for that unit (errors="surrogatepass").

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/services/entries.h"
#include "runtime/services/services.h"

namespace {

using namespace Kv8Services;

// Pairs a NUL-terminated UTF-8 input with the exact UTF-16 units Utf8ToUtf16 must produce; the
// vector holds no terminator, because the terminator is checked separately at out[n].
struct Utf8Case {
    const char* utf8;
    std::vector<char16_t> utf16;
};

// For a malformed input, the expected units show how it is cut. An over-long or out-of-range lead
// byte such as \xc0, \xe0 followed by \x80 or \x9f, or \xf4 followed by \x90 costs one U+FFFD per
// byte. A sequence that starts well but stops early, such as "\xe2\x82", costs a single U+FFFD for
// the whole prefix. A plain byte that cuts a sequence short is kept after that replacement.
const Utf8Case kUtf8Cases[] = {
    {"\x61\x62\x63", {0x0061, 0x0062, 0x0063}},
    {"\xc3\xa9", {0x00E9}},
    {"\xe2\x82\xac", {0x20AC}},
    {"\xf0\x9f\x98\x80", {0xD83D, 0xDE00}},
    {"\xc0\x80", {0xFFFD, 0xFFFD}},                 // over-long NUL
    {"\xc1\xbf", {0xFFFD, 0xFFFD}},                 // over-long
    {"\xe0\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}},     // over-long
    {"\xe0\x9f\xbf", {0xFFFD, 0xFFFD, 0xFFFD}},     // over-long
    {"\xed\xa0\x80", {0xD800}},                     // encoded surrogate
    {"\xed\xbf\xbf", {0xDFFF}},                     // encoded surrogate
    {"\xed\xa0\xbd\xed\xb8\x80", {0xD83D, 0xDE00}}, // a pair in two halves
    {"\xed\x9f\xbf", {0xD7FF}},
    {"\xed\xa0", {0xFFFD}},                                 // cut short
    {"\xf0\x8f\xbf\xbf", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}}, // over-long
    {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}}, // beyond U+10FFFF
    {"\xf5\x80", {0xFFFD, 0xFFFD}},
    {"\xf8\x88\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
    {"\xff", {0xFFFD}},
    {"\x80", {0xFFFD}}, // stray continuation
    {"\xbf\xbf", {0xFFFD, 0xFFFD}},
    {"\xe2\x82", {0xFFFD}},             // cut short at the end
    {"\xe2\x82\x41", {0xFFFD, 0x0041}}, // cut short by a plain byte
    {"\xf0\x9f\x98", {0xFFFD}},
    {"\xf0\x9f\x98\x41", {0xFFFD, 0x0041}},
    {"\x61\xff\x62", {0x0061, 0xFFFD, 0x0062}},
    {"\xc3", {0xFFFD}},
    {"\xef\xbf\xbf", {0xFFFF}},
    {"\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}},
    {"", {}},
};

// Every case gets room for 15 units, and the longest expected output has 5. No row reaches the
// limit, so this checks conversion alone; the limit is checked in the next test.
TEST(ImeConversion, Utf8ToUtf16) {
    for (const Utf8Case& c : kUtf8Cases) {
        char16_t out[16];
        // The 0xEE fill makes every unit 0xEEEE. A converter that forgot the terminator would
        // leave out[n] at 0xEEEE and fail the check on out[n].
        std::memset(out, 0xEE, sizeof(out));
        // The third argument limits the text units, not counting the terminator. It is written
        // after the last unit, so the buffer needs the maximum plus one.
        const std::size_t n = Utf8ToUtf16(c.utf8, out, 15);
        // This is an ASSERT so that a wrong count stops the case before the vector below is built
        // from n units.
        ASSERT_EQ(n, c.utf16.size()) << c.utf8;
        EXPECT_EQ(std::vector<char16_t>(out, out + n), c.utf16) << c.utf8;
        EXPECT_EQ(out[n], 0) << c.utf8;
    }
}

// Conversion never splits a surrogate pair across the limit. Take "ab" followed by a four-byte
// character with a maximum of 3. 'a' and 'b' use 2 units and the pair would need 2 more (4 > 3),
// so the result is just "ab" with the terminator at index 2. With a maximum of 4 the pair fits.
// Each euro sign is one unit, so a maximum of 1 keeps only the first.
TEST(ImeConversion, Utf8ToUtf16StopsAtTheMaximum) {
    struct Row {
        const char* utf8;
        std::size_t max;
        std::vector<char16_t> expected;
    } rows[] = {
        {"abc", 2, {'a', 'b'}},
        {"abc", 3, {'a', 'b', 'c'}},
        {"\xf0\x9f\x98\x80", 1, {}}, // a pair that does not fit is not split
        {"ab\xf0\x9f\x98\x80", 3, {'a', 'b'}},
        {"ab\xf0\x9f\x98\x80", 4, {'a', 'b', 0xD83D, 0xDE00}},
        {"\xe2\x82\xac\xe2\x82\xac", 1, {0x20AC}},
    };
    for (const Row& r : rows) {
        // The buffer is 4 units longer than the maximum and filled with 0xEEEE. That shows both
        // the terminator and any stray write past maximum + 1.
        std::vector<char16_t> out(r.max + 4, 0xEEEE);
        const std::size_t n = Utf8ToUtf16(r.utf8, out.data(), r.max);
        EXPECT_EQ(std::vector<char16_t>(out.begin(), out.begin() + static_cast<long>(n)),
                  r.expected);
        EXPECT_EQ(out[n], 0);
        EXPECT_EQ(out[r.max + 1], 0xEEEE); // nothing beyond maximum + terminator
    }
    // A null source converts to zero units but still writes the terminator into out[0]. out[1] is
    // left as it was.
    char16_t out[2] = {0xEEEE, 0xEEEE};
    EXPECT_EQ(Utf8ToUtf16(nullptr, out, 1), 0u);
    EXPECT_EQ(out[0], 0);
}

// Unpaired surrogates are not replaced but written in their three-byte form. A high surrogate
// followed by a complete pair gives that three-byte form and then the four-byte form of the pair.
// A zero unit ends the conversion even when the count would allow more units.
TEST(ImeConversion, Utf16ToUtf8) {
    struct Row {
        std::vector<char16_t> utf16;
        const char* utf8;
    } rows[] = {
        {{0x0041, 0x00E9, 0x20AC}, "\x41\xc3\xa9\xe2\x82\xac"},
        {{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},
        {{0xD83D}, "\xed\xa0\xbd"}, // lone high surrogate: its own form
        {{0xDE00}, "\xed\xb8\x80"}, // lone low surrogate
        {{0xD83D, 0x0041}, "\xed\xa0\xbd\x41"},
        {{0xDE00, 0xD83D}, "\xed\xb8\x80\xed\xa0\xbd"},
        {{0xD83D, 0xD83D, 0xDE00}, "\xed\xa0\xbd\xf0\x9f\x98\x80"},
        {{0xDBFF, 0xDFFF}, "\xf4\x8f\xbf\xbf"},
        {{0x07FF, 0x0800, 0xFFFF}, "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {{0x0041, 0x0000, 0x0042}, "A"}, // stops at a 0 unit
    };
    for (const Row& r : rows) {
        char out[32];
        // The return value is the number of bytes written, without the terminator. It is compared
        // with strlen of the expected text.
        const std::size_t n = Utf16ToUtf8(r.utf16.data(), r.utf16.size(), out, sizeof(out));
        EXPECT_EQ(std::string(out), std::string(r.utf8));
        EXPECT_EQ(n, std::strlen(r.utf8));
    }
}

// The count limits the units read and the capacity limits the bytes written, terminator included.
TEST(ImeConversion, Utf16ToUtf8CountAndCapacity) {
    const char16_t abc[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 0};
    char out[16];
    Utf16ToUtf8(abc, 2, out, sizeof(out));
    EXPECT_STREQ(out, "AB");
    // Before each character at least 5 bytes must be left.
    Utf16ToUtf8(abc, 7, out, 7);
    // Trace with capacity 7: 'A' starts with 7 bytes left, 'B' with 6 and 'C' with 5. 'D' would
    // start with only 4 left, so the output stops at "ABC".
    EXPECT_STREQ(out, "ABC");
    // With capacity 5, 'A' starts with 5 bytes left and is written. 'B' would start with 4, so
    // only "A" remains. With capacity 4, not even 'A' is written.
    Utf16ToUtf8(abc, 7, out, 5);
    EXPECT_STREQ(out, "A");
    Utf16ToUtf8(abc, 7, out, 4);
    EXPECT_STREQ(out, "");
    // A surrogate pair whose low half lies beyond the count is a lone surrogate.
    const char16_t pair[] = {0xD83D, 0xDE00};
    // The count of 1 cuts the pair after its high half. That half is then written alone in its
    // three-byte form, not dropped.
    Utf16ToUtf8(pair, 1, out, sizeof(out));
    EXPECT_STREQ(out, "\xed\xa0\xbd");
    // A null source writes an empty string whatever the count is.
    Utf16ToUtf8(nullptr, 5, out, sizeof(out));
    EXPECT_STREQ(out, "");
    // out[0] is set to 'x' first, so the empty result proves a terminator was written when the
    // count is zero.
    out[0] = 'x';
    Utf16ToUtf8(abc, 0, out, sizeof(out));
    EXPECT_STREQ(out, "");
    out[0] = 'x';
    out[1] = 'y';
    // A capacity of 1 leaves room only for the terminator. The call returns 0 and leaves out[1]
    // ('y') untouched.
    EXPECT_EQ(Utf16ToUtf8(abc, 7, out, 1), 0u);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'y');
}

// Any sequence of UTF-16 units survives a trip through UTF-8, unpaired surrogates included.
// Utf16ToUtf8 writes a lone half in its three-byte form and Utf8ToUtf16 reads that form back as
// the same unit. Take {0xDBFF, 0xDBFF, 0xDFFF, 0xDFFF}: it becomes a lone high half, a four-byte
// pair and a lone low half, and returns as the same four units.
TEST(ImeConversion, AnyUnitsComeBackUnchanged) {
    const std::vector<std::vector<char16_t>> texts = {
        {0xD800},         {'a', 0xDC00, 'b'},       {0xDBFF, 0xDBFF, 0xDFFF, 0xDFFF},
        {0xDE00, 0xD83D}, {0xD83D, 0xDE00, 0xD83D},
    };
    for (const auto& units : texts) {
        char narrow[64];
        Utf16ToUtf8(units.data(), units.size(), narrow, sizeof(narrow));
        char16_t back[32];
        const std::size_t n = Utf8ToUtf16(narrow, back, 31);
        EXPECT_EQ(std::vector<char16_t>(back, back + n), units);
    }
}

// The text is changed in place. Each three-byte surrogate form becomes the three-byte form of
// U+FFFD, so the length is unchanged. The neighbouring \xed\x9f\xbf, which is not a surrogate,
// stays as it is, and so does the four-byte form. A null pointer is accepted.
TEST(ImeConversion, EncodedSurrogatesAreReplacedForDisplay) {
    char text[] = "a\xed\xa0\xbd\xed\x9f\xbf\xf0\x9f\x98\x80\xed\xbf\xbfz";
    ReplaceEncodedSurrogates(text);
    EXPECT_STREQ(text, "a\xef\xbf\xbd\xed\x9f\xbf\xf0\x9f\x98\x80\xef\xbf\xbdz");
    ReplaceEncodedSurrogates(nullptr);
}

// The 63-unit limit is well above the converted length, so well-formed text comes back byte for
// byte.
TEST(ImeConversion, RoundTripOfValidText) {
    const char* text = "Zaz\xc3\xafve \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac";
    char16_t wide[64];
    const std::size_t units = Utf8ToUtf16(text, wide, 63);
    char back[128];
    Utf16ToUtf8(wide, units, back, sizeof(back));
    EXPECT_STREQ(back, text);
}

// ---- the dialog ----

struct Fake {
    // This is returned by FakeBegin. 0 stands for "no window", so the dialog must finish inside
    // ImeDialogInit; 1 means the dialog was shown.
    int begin_result = 1;
    // The UTF-8 text the dialog passed in as the initial text. For an initial text with lone
    // surrogates it holds the U+FFFD display form, not the original units.
    std::string initial;
    std::string title;
    // Counts FakeBegin calls. A fixed VT_IME_TEXT must leave it at 0.
    int begins = 0;
    // The state FakePoll returns: the tests use 0 for still open, 1 for accepted and 2 for
    // cancelled.
    int poll_state = 0;
    std::string poll_text;
};
// The text-input hooks are plain function pointers, so the fakes reach the fixture's Fake through
// this global. It is set in SetUp and cleared in TearDown.
Fake* g_fake = nullptr;

int FakeBegin(const char* initial, const char* title) {
    ++g_fake->begins;
    g_fake->initial = initial;
    g_fake->title = title;
    return g_fake->begin_result;
}

// The poll text is copied on every poll, bounded by the capacity, whatever the state. When the
// state is 2 the dialog ignores the copy, as the cancel test shows.
int FakePoll(char* buffer, std::size_t capacity) {
    std::snprintf(buffer, capacity, "%s", g_fake->poll_text.c_str());
    return g_fake->poll_state;
}

// Builds the dialog's parameter block in a zeroed 80-byte array. The maximum goes at offset 36 as
// a u32, the pointer to the UTF-16 result buffer at 40, and the pointer to the terminated title at
// 72. Those pointers point into the two vectors, so the ImeParam must outlive the dialog's use of
// them and the vectors must not be resized.
struct ImeParam {
    unsigned char bytes[80] = {};
    std::vector<char16_t> buffer;
    std::vector<char16_t> title;
    ImeParam(u32 max, const std::u16string& initial, const std::u16string& title_text) {
        // The buffer holds max + 4 units of 0xEEEE, so the tests can see whether the dialog wrote
        // past its terminator at index max. The initial text must be shorter than max + 4.
        buffer.assign(max + 4, 0xEEEE);
        std::copy(initial.begin(), initial.end(), buffer.begin());
        buffer[initial.size()] = 0;
        title.assign(title_text.begin(), title_text.end());
        title.push_back(0);
        char16_t* b = buffer.data();
        char16_t* t = title.data();
        std::memcpy(bytes + 36, &max, 4);
        std::memcpy(bytes + 40, &b, 8);
        std::memcpy(bytes + 72, &t, 8);
    }
    // Reads the buffer up to its first zero unit. This is the text the game would see.
    std::u16string Text() const {
        return std::u16string(buffer.data());
    }
};

// Each test starts and ends with the two environment variables that choose a fixed or default text
// unset and the service state reset. The fakes are then installed as the text-input hooks for this
// Fake.
class ImeDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("VT_IME_TEXT");
        unsetenv("VT_USER_NAME");
        ResetForTests();
        g_fake = &fake_;
        SetTextInput(&FakeBegin, &FakePoll);
    }
    void TearDown() override {
        unsetenv("VT_IME_TEXT");
        unsetenv("VT_USER_NAME");
        ResetForTests();
        g_fake = nullptr;
    }
    Fake fake_;
};

// Each rejected call must leave the dialog closed. The status stays 0, and GetResult reports "not
// finished" without writing to its output.
TEST_F(ImeDialogTest, RejectsBadParameters) {
    ImeParam p(16, u"", u"");
    EXPECT_EQ(ImeDialogInit(nullptr, nullptr), kImeParameter);
    ImeParam zero(0, u"", u"");
    // A maximum of 0 is rejected even with a valid buffer pointer.
    EXPECT_EQ(ImeDialogInit(zero.bytes, nullptr), kImeParameter);
    ImeParam no_buffer(16, u"", u"");
    // Clearing the 8 bytes at offset 40 makes the buffer pointer null.
    std::memset(no_buffer.bytes + 40, 0, 8);
    EXPECT_EQ(ImeDialogInit(no_buffer.bytes, nullptr), kImeParameter);
    EXPECT_EQ(ImeDialogGetStatus(), 0);
    s32 end = 7;
    EXPECT_EQ(ImeDialogGetResult(&end), kImeNotFinished);
    EXPECT_EQ(end, 7);
}

// While the dialog is running, each status call polls the hook. Status 1 stays until the poll
// reports acceptance, then becomes 2. The UTF-8 text is converted into the caller's UTF-16 buffer,
// and GetResult reports end reason 0.
TEST_F(ImeDialogTest, AcceptedOnScreen) {
    ImeParam p(16, u"Hi", u"Name");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ImeDialogInit(p.bytes, nullptr), 0);
    EXPECT_EQ(fake_.initial, "Hi");
    EXPECT_EQ(fake_.title, "Name");
    // A second Init while a dialog is running is refused with kImeBusy, and the first dialog keeps
    // going.
    EXPECT_EQ(ImeDialogInit(p.bytes, nullptr), kImeBusy);
    EXPECT_EQ(ImeDialogGetStatus(), 1);
    EXPECT_EQ(ImeDialogGetStatus(), 1);
    s32 end = 7;
    EXPECT_EQ(ImeDialogGetResult(&end), kImeNotFinished);
    fake_.poll_state = 1;
    fake_.poll_text = "Ann\xc3\xa9";
    // This status call polls again and sees state 1. It logs the text, converts it and finishes
    // the dialog.
    EXPECT_EQ(ImeDialogGetStatus(), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross accepts, Esc or "
              "Circle cancels\n"
              "Runtime: ImeDialog text: Ann\xc3\xa9\n");
    // The five UTF-8 bytes become four units; the two-byte sequence becomes U+00E9.
    EXPECT_EQ(p.Text(), u"Ann\u00e9");
    EXPECT_EQ(ImeDialogGetResult(&end), 0);
    EXPECT_EQ(end, 0);
    // A null end pointer is accepted once the dialog has finished.
    EXPECT_EQ(ImeDialogGetResult(nullptr), 0);
    // Term returns the dialog to its initial state: the status goes back to 0 and GetResult to
    // kImeNotFinished.
    EXPECT_EQ(ImeDialogTerm(), 0);
    EXPECT_EQ(ImeDialogGetStatus(), 0);
    EXPECT_EQ(ImeDialogGetResult(&end), kImeNotFinished);
}

// An empty title reaches the window as "Text". A cancel leaves the caller's buffer as it was,
// ignores the poll text and reports end reason 1.
TEST_F(ImeDialogTest, CancelledOnScreenLeavesTheBuffer) {
    ImeParam p(16, u"Keep", u"");
    ASSERT_EQ(ImeDialogInit(p.bytes, nullptr), 0);
    EXPECT_EQ(fake_.title, "Text");
    fake_.poll_state = 2;
    fake_.poll_text = "ignored";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ImeDialogGetStatus(), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Runtime: ImeDialog cancelled\n");
    s32 end = 0;
    EXPECT_EQ(ImeDialogGetResult(&end), 0);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(p.Text(), u"Keep");
    // A new dialog may open once the last one finished.
    fake_.poll_state = 0;
    // A finished dialog does not block the next Init, even without a Term in between.
    EXPECT_EQ(ImeDialogInit(p.bytes, nullptr), 0);
    EXPECT_EQ(ImeDialogGetStatus(), 1);
}

// With no window the dialog finishes during Init. The text comes from the first of these that is
// non-empty: the initial text, then VT_USER_NAME, then "Zazive". So "Kai" wins over "Ann". With no
// initial text, "Ann" is used. An empty or unset user name falls back to "Zazive".
TEST_F(ImeDialogTest, WithoutAWindowTheDefaultTextIsAccepted) {
    fake_.begin_result = 0;
    struct Row {
        std::u16string initial;
        const char* user; // null: unset
        std::u16string expected;
    } rows[] = {
        {u"Kai", "Ann", u"Kai"},
        {u"", "Ann", u"Ann"},
        {u"", "", u"Zazive"},
        {u"", nullptr, u"Zazive"},
    };
    for (const Row& r : rows) {
        if (r.user) {
            setenv("VT_USER_NAME", r.user, 1);
        } else {
            unsetenv("VT_USER_NAME");
        }
        ImeParam p(16, r.initial, u"T");
        // Closes the previous row's finished dialog before the next Init.
        ImeDialogTerm();
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(ImeDialogInit(p.bytes, nullptr), 0);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ImeDialogGetStatus(), 2);
        EXPECT_EQ(p.Text(), r.expected);
    }
}

// A VT_IME_TEXT that is set, even to the empty string, finishes the dialog inside Init without
// calling the begin hook. It overwrites the initial "Old", and the empty text is logged.
TEST_F(ImeDialogTest, FixedTextCompletesAtOnce) {
    setenv("VT_IME_TEXT", "", 1);
    ImeParam p(8, u"Old", u"");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ImeDialogInit(p.bytes, nullptr), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Runtime: ImeDialog text: \n");
    EXPECT_EQ(fake_.begins, 0);
    EXPECT_EQ(ImeDialogGetStatus(), 2);
    s32 end = 9;
    EXPECT_EQ(ImeDialogGetResult(&end), 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(p.Text(), u"");
    EXPECT_EQ(p.buffer[0], 0);
}

// The limit is counted in UTF-16 units. "h", U+00E9 and "llo" fill 5 of the 6 units, and the pair
// would need 2 more (7 > 6). It is dropped whole, the terminator lands at index 5, and index 7
// keeps its 0xEEEE.
TEST_F(ImeDialogTest, ResultIsBoundedByTheMaximum) {
    setenv("VT_IME_TEXT", "h\xc3\xa9llo\xf0\x9f\x98\x80", 1);
    ImeParam p(6, u"", u"");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ImeDialogInit(p.bytes, nullptr), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.Text(), u"h\u00e9llo"); // the pair does not fit in the sixth unit
    EXPECT_EQ(p.buffer[5], 0);
    EXPECT_EQ(p.buffer[7], 0xEEEE);

    ImeDialogTerm();
    // With a maximum of 5, eight ASCII characters are cut to five. The terminator goes at index 5,
    // which equals the maximum, and index 6 is left alone.
    ImeParam q(5, u"", u"");
    setenv("VT_IME_TEXT", "abcdefgh", 1);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ImeDialogInit(q.bytes, nullptr), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(q.Text(), u"abcde");
    EXPECT_EQ(q.buffer[5], 0); // terminator at the maximum
    EXPECT_EQ(q.buffer[6], 0xEEEE);
}

// Between 'a' and 'z', the two-byte over-long form gives two U+FFFD and the three-byte over-long
// form gives three. That makes five replacements in all.
TEST_F(ImeDialogTest, MalformedTextIsReplaced) {
    setenv("VT_IME_TEXT", "a\xc0\xaf\xe0\x80\x80z", 1);
    ImeParam p(16, u"", u"");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ImeDialogInit(p.bytes, nullptr), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.Text(), u"a\ufffd\ufffd\ufffd\ufffd\ufffdz");
}

// A lone surrogate in the default text comes back to the game unchanged, whether the
// dialog completes at once or the player accepts the text as shown; the window and the
// log show U+FFFD.
TEST_F(ImeDialogTest, DefaultTextWithALoneSurrogateComesBackUnchanged) {
    const std::u16string initial = u"A\xD83Dz\xDC00";
    const char* shown = "A\xef\xbf\xbdz\xef\xbf\xbd";
    fake_.begin_result = 0;
    // With no window the lone surrogates never reach the caller as U+FFFD. The log and the
    // window's initial text show the display form, while the buffer keeps the original units.
    ImeParam at_once(16, initial, u"");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ImeDialogInit(at_once.bytes, nullptr), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              std::string("Runtime: ImeDialog text: ") + shown + "\n");
    EXPECT_EQ(at_once.Text(), initial);
    EXPECT_EQ(fake_.initial, shown);

    ImeDialogTerm();
    fake_.begin_result = 1;
    ImeParam accepted(16, initial, u"");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ImeDialogInit(accepted.bytes, nullptr), 0);
    fake_.poll_state = 1;
    // The player accepts exactly the text the window was given. The dialog treats that as
    // unchanged and hands back the original units, not the U+FFFD display form.
    fake_.poll_text = shown;
    EXPECT_EQ(ImeDialogGetStatus(), 2);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(accepted.Text(), initial);

    // Edited text is the player's.
    ImeDialogTerm();
    fake_.poll_state = 0;
    ImeParam edited(16, initial, u"");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ImeDialogInit(edited.bytes, nullptr), 0);
    fake_.poll_state = 1;
    // This text differs from what was shown, so it is converted as given, and its U+FFFD reaches
    // the caller.
    fake_.poll_text = "A\xef\xbf\xbdz";
    EXPECT_EQ(ImeDialogGetStatus(), 2);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(edited.Text(), u"A\ufffdz");
}

// The initial text is read for at most the maximum number of units, so a buffer filled to the
// maximum with no terminator gives "wxyz". The 'Q' at index 4 is never read. The lone surrogate in
// the title reaches the window as U+FFFD.
TEST_F(ImeDialogTest, InitialTextAndTitleAreConvertedSafely) {
    // A lone surrogate in the title and an initial text that fills the maximum
    // without a terminator.
    ImeParam p(4, u"", u"T\xD800x");
    p.buffer[0] = 'w';
    p.buffer[1] = 'x';
    p.buffer[2] = 'y';
    p.buffer[3] = 'z';
    p.buffer[4] = 'Q'; // beyond the maximum: not read
    ASSERT_EQ(ImeDialogInit(p.bytes, nullptr), 0);
    EXPECT_EQ(fake_.initial, "wxyz");
    EXPECT_EQ(fake_.title, "T\xef\xbf\xbdx");
}

} // namespace
