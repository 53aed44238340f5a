// The text-input dialog over the window's on-screen entry, and the UTF-8 /
// UTF-16 conversions between the game's text and the host's.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/shim/window/window_thread.h"
#include "runtime/services/entries.h"
#include "runtime/services/services.h"

namespace Kv8Services {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::atomic<u32> g_running{0};
std::atomic<u32> g_finished{0};
std::atomic<u32> g_result{0}; // 0 accepted, 1 cancelled
std::atomic<char16_t*> g_buffer{nullptr};
std::atomic<u32> g_max{0};

// The default text as converted for the game's round trip, and as shown and logged.
char g_default[512];
char g_default_shown[512];

std::atomic<TextBeginFn> g_text_begin{&vtgpu_text_input_begin};
std::atomic<TextPollFn> g_text_poll{&vtgpu_text_input_poll};

std::size_t EncodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Decodes one character at s (not at its terminator) into cp and returns the
// bytes consumed. The three-byte form of a surrogate unit yields that unit (see
// Utf16ToUtf8). A malformed sequence yields U+FFFD and consumes its maximal
// valid prefix (at least one byte), so the next character starts at the first
// byte that did not fit.
std::size_t DecodeUtf8(const unsigned char* s, char32_t* cp) {
    const unsigned char lead = s[0];
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    std::size_t need;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0; // no over-long forms
        }
        // 0xED 0xA0-0xBF: a surrogate unit in the three-byte form that the UTF-16 side
        // gives a lone surrogate; it decodes back to that unit.
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90; // no over-long forms
        } else if (lead == 0xF4) {
            high = 0x8F; // nothing beyond U+10FFFF
        }
    } else {
        // A stray continuation byte, an over-long two-byte lead (0xC0, 0xC1) or 0xF5-0xFF.
        *cp = kReplacement;
        return 1;
    }
    std::size_t used = 1;
    for (std::size_t i = 0; i < need; ++i) {
        const unsigned char c = s[used];
        if (c < low || c > high) { // also stops at the terminator
            *cp = kReplacement;
            return used;
        }
        value = (value << 6) | (c & 0x3F);
        ++used;
        low = 0x80;
        high = 0xBF;
    }
    *cp = value;
    return used;
}

void ClearIme() {
    g_running.store(0);
    g_finished.store(0);
    g_result.store(0);
    g_buffer.store(nullptr);
    g_max.store(0);
}

void Complete(bool cancelled, const char* text) {
    char16_t* buffer = g_buffer.load();
    const u32 max = g_max.load();
    if (!cancelled && buffer != nullptr && max > 0) {
        Utf8ToUtf16(text, buffer, max);
    }
    g_result.store(cancelled ? 1 : 0);
    g_finished.store(1);
    g_running.store(0);
    if (cancelled) {
        std::printf("Runtime: ImeDialog cancelled\n");
    } else {
        char shown[512];
        std::snprintf(shown, sizeof(shown), "%s", text);
        ReplaceEncodedSurrogates(shown);
        std::printf("Runtime: ImeDialog text: %s\n", shown);
    }
}

} // namespace

std::size_t Utf16ToUtf8(const char16_t* source, std::size_t count, char* target,
                        std::size_t capacity) {
    if (target == nullptr || capacity == 0) {
        return 0;
    }
    std::size_t out = 0;
    if (source != nullptr) {
        std::size_t i = 0;
        while (i < count && source[i] != 0) {
            if (capacity - out < 5) {
                break;
            }
            char32_t cp = source[i++];
            // A pair becomes one four-byte character; a lone surrogate keeps its own
            // three-byte form, so that the text converts back unchanged.
            if (cp >= 0xD800 && cp <= 0xDBFF && i < count && source[i] >= 0xDC00 &&
                source[i] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (source[i] - 0xDC00);
                ++i;
            }
            out += EncodeUtf8(cp, target + out);
        }
    }
    target[out] = '\0';
    return out;
}

void ReplaceEncodedSurrogates(char* text) {
    if (text == nullptr) {
        return;
    }
    for (auto* s = reinterpret_cast<unsigned char*>(text); s[0] != 0; ++s) {
        if (s[0] == 0xED && s[1] >= 0xA0 && s[1] <= 0xBF && s[2] >= 0x80 && s[2] <= 0xBF) {
            s[0] = 0xEF; // U+FFFD has three bytes too
            s[1] = 0xBF;
            s[2] = 0xBD;
            s += 2;
        }
    }
}

std::size_t Utf8ToUtf16(const char* source, char16_t* target, std::size_t max_units) {
    if (target == nullptr) {
        return 0;
    }
    std::size_t out = 0;
    if (source != nullptr) {
        const unsigned char* s = reinterpret_cast<const unsigned char*>(source);
        while (*s != 0 && out < max_units) {
            char32_t cp;
            const std::size_t used = DecodeUtf8(s, &cp);
            if (cp >= 0x10000) {
                if (out + 2 > max_units) {
                    break;
                }
                cp -= 0x10000;
                target[out++] = static_cast<char16_t>(0xD800 + (cp >> 10));
                target[out++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                target[out++] = static_cast<char16_t>(cp);
            }
            s += used;
        }
    }
    target[out] = 0;
    return out;
}

void SetTextInput(TextBeginFn begin, TextPollFn poll) {
    g_text_begin.store(begin);
    g_text_poll.store(poll);
}

s32 ImeDialogInit(const void* parameter, const void*) {
    if (parameter == nullptr) {
        return kImeParameter;
    }
    u32 max;
    char16_t* buffer;
    const char16_t* title;
    const char* p = static_cast<const char*>(parameter);
    std::memcpy(&max, p + 36, sizeof(max));
    std::memcpy(&buffer, p + 40, sizeof(buffer));
    std::memcpy(&title, p + 72, sizeof(title));
    if (buffer == nullptr || max == 0) {
        return kImeParameter;
    }
    u32 expected = 0;
    if (!g_running.compare_exchange_strong(expected, 1)) {
        return kImeBusy;
    }
    g_finished.store(0);
    g_result.store(0);
    g_buffer.store(buffer);
    g_max.store(max);

    char initial[512];
    char title8[256];
    Utf16ToUtf8(buffer, max, initial, sizeof(initial));
    Utf16ToUtf8(title, 128, title8, sizeof(title8));
    ReplaceEncodedSurrogates(title8);

    if (const char* fixed = std::getenv("VT_IME_TEXT")) {
        Complete(false, fixed);
        return 0;
    }
    const char* user = std::getenv("VT_USER_NAME");
    const char* text = initial[0] != '\0'                  ? initial
                       : (user != nullptr && user[0] != 0) ? user
                                                           : "Zazive";
    // The game gets its default text back unchanged, lone surrogates included; the
    // window shows them as U+FFFD.
    std::snprintf(g_default, sizeof(g_default), "%s", text);
    std::snprintf(g_default_shown, sizeof(g_default_shown), "%s", text);
    ReplaceEncodedSurrogates(g_default_shown);
    const char* shown_title = title8[0] != '\0' ? title8 : "Text";
    TextBeginFn begin = g_text_begin.load();
    if (begin != nullptr && begin(g_default_shown, shown_title) != 0) {
        std::printf("Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross "
                    "accepts, Esc or Circle cancels\n");
    } else {
        Complete(false, g_default);
    }
    return 0;
}

s32 ImeDialogGetStatus() {
    if (g_running.load()) {
        char text[512];
        TextPollFn poll = g_text_poll.load();
        const int state = poll != nullptr ? poll(text, sizeof(text)) : 2;
        if (state == 1) {
            // Accepted unedited: the default text as the game gave it.
            Complete(false, std::strcmp(text, g_default_shown) == 0 ? g_default : text);
        } else if (state != 0) {
            Complete(true, "");
        }
    }
    if (g_running.load()) {
        return 1;
    }
    return g_finished.load() ? 2 : 0;
}

s32 ImeDialogGetResult(s32* end_status) {
    if (!g_finished.load()) {
        return kImeNotFinished;
    }
    if (end_status != nullptr) {
        *end_status = static_cast<s32>(g_result.load());
    }
    return 0;
}

s32 ImeDialogTerm() {
    ClearIme();
    return 0;
}

void ResetImeForTests() {
    ClearIme();
    g_text_begin.store(&vtgpu_text_input_begin);
    g_text_poll.store(&vtgpu_text_input_poll);
}

} // namespace Kv8Services
