// Common dialogs (message, save data, profile, store, error) and trophies.
// Dialogs have no interface of their own: they complete at once with a fixed
// answer, or stay open until the game closes them.

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/services/entries.h"
#include "runtime/services/services.h"
#include "runtime/trophy/achievements.h"

namespace Kv8Services {

namespace {

// initialized is toggled only by compare-exchange, so two racing Initialize calls cannot both
// succeed. status holds one of the kStatus values that UpdateStatus returns.
struct DialogState {
    std::atomic<std::uint8_t> initialized{0};
    std::atomic<u32> status{kStatusNone};
};

// One state per Dialog value, indexed by its integer value.
DialogState g_dialogs[static_cast<int>(Dialog::Count)];
// The mode and button of the last message-dialog open, which MsgDialogGetResult writes back.
std::atomic<u32> g_msg_mode{0};
std::atomic<u32> g_msg_button{1};
// g_save_mode is the last save-data mode opened. g_save_modes_seen is a bitmask of modes 0 to 31
// already logged, so each mode prints only once.
std::atomic<u32> g_save_mode{0};
std::atomic<u32> g_save_modes_seen{0};

// The trophy hooks default to the achievements library. SetAchievements may replace them, and a
// null hook is skipped.
std::atomic<VoidFn> g_achievements_register{&runtime_achievements_register};
std::atomic<UnlockFn> g_achievements_unlock{&runtime_achievements_unlock};

// A mode 1 or 2 message containing this text gets button 2, reported as a NO answer. Any other
// message gets button 1.
constexpr const char* kCarryOverText = "Carry over save data from the PlayStation";
constexpr const char* kAnsweredYes = "answered OK/YES, no dialog UI yet";
constexpr const char* kAnsweredNo = "answered NO, no dialog UI yet";
constexpr const char* kRunning = "running until closed";

DialogState& State(Dialog d) {
    return g_dialogs[static_cast<int>(d)];
}

// memcpy reads a field at any offset of guest memory without alignment or aliasing faults.
template <typename T>
T Read(const void* base, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof(T));
    return value;
}

// Writes three 32-bit words: mode, zero, button. Mode 1 with button 2, for example, fills the
// first 12 bytes with {1, 0, 2}.
void WriteResult(void* result, u32 mode, u32 button) {
    const u32 words[3] = {mode, 0, button};
    std::memcpy(result, words, sizeof(words));
}

// Shared by the profile, store and error dialogs. It requires initialisation, then goes straight
// to finished, so the next UpdateStatus returns 3.
s32 OpenImmediate(Dialog d, const char* name) {
    DialogState& s = State(d);
    if (!s.initialized.load()) {
        return kDialogNotInitialized;
    }
    CountDialogOpen();
    std::printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n", name);
    s.status.store(kStatusFinished);
    return 0;
}

// Clears a trophy record after its leading 64-bit size when the size is plausible.
void ClearSizedRecord(void* record) {
    if (record == nullptr) {
        return;
    }
    const u64 size = Read<u64>(record, 0);
    // The size includes its own 8-byte field, so a size of 24 clears bytes 8 to 23. Sizes up to 8
    // leave nothing to clear, and sizes above 4095 leave the record untouched.
    if (size >= 9 && size <= 4095) {
        std::memset(static_cast<char*>(record) + 8, 0, size - 8);
    }
}

} // namespace

s32 DialogInitialize(Dialog d) {
    DialogState& s = State(d);
    std::uint8_t expected = 0;
    // Compare-exchange from 0 to 1. A second Initialize fails and leaves the status as it was.
    if (!s.initialized.compare_exchange_strong(expected, 1)) {
        return kDialogAlreadyInitialized;
    }
    s.status.store(kStatusInitialized);
    return 0;
}

s32 DialogTerminate(Dialog d) {
    DialogState& s = State(d);
    std::uint8_t expected = 1;
    // Compare-exchange from 1 to 0, so terminating twice reports the second call as not
    // initialised.
    if (!s.initialized.compare_exchange_strong(expected, 0)) {
        return kDialogNotInitialized;
    }
    s.status.store(kStatusNone);
    return 0;
}

s32 DialogStatus(Dialog d) {
    return static_cast<s32>(State(d).status.load());
}

// ---- message dialog ----

s32 MsgDialogInitialize() {
    return DialogInitialize(Dialog::Message);
}
s32 MsgDialogTerminate() {
    return DialogTerminate(Dialog::Message);
}
s32 MsgDialogUpdateStatus() {
    return DialogStatus(Dialog::Message);
}

s32 MsgDialogOpen(const void* parameter) {
    DialogState& s = State(Dialog::Message);
    if (!s.initialized.load()) {
        return kDialogNotInitialized;
    }
    if (parameter == nullptr) {
        return kDialogParameter;
    }
    // The mode is at byte 56. Mode 1 takes its sub-record pointer from byte 64 and mode 2 from
    // byte 72, and the message pointer sits at byte 8 of that sub-record.
    const u32 mode = Read<u32>(parameter, 56);
    g_msg_mode.store(mode);
    const char* text = nullptr;
    const char* report = nullptr;
    u32 system_message = 0;
    u32 button = 1;
    if (mode == 1 || mode == 2) {
        const void* sub = Read<const void*>(parameter, mode == 1 ? 64 : 72);
        const char* message = sub != nullptr ? Read<const char*>(sub, 8) : nullptr;
        if (message != nullptr) {
            text = message;
            button = std::strstr(message, kCarryOverText) != nullptr ? 2 : 1;
            report = mode == 2 ? kRunning : (button == 2 ? kAnsweredNo : kAnsweredYes);
        }
    } else if (mode == 3) {
        const void* sub = Read<const void*>(parameter, 80);
        if (sub != nullptr) {
            system_message = Read<u32>(sub, 0);
            text = "";
            report = kAnsweredYes;
        }
    }
    // Any other mode, or a null sub-record or message, falls back to button 1 and empty text, so
    // the print never receives a null string.
    if (report == nullptr) {
        button = 1;
        text = "";
        report = mode == 2 ? kRunning : kAnsweredYes;
    }
    g_msg_button.store(button);
    CountDialogOpen();
    std::printf("Runtime: MsgDialog mode %u, system message %u: \"%s\" (%s)\n", mode,
                system_message, text, report);
    // Only mode 2 stays running, and MsgDialogClose later finishes it.
    s.status.store(mode == 2 ? kStatusRunning : kStatusFinished);
    return 0;
}

// Unlike SaveDataDialogClose, this sets finished from any status, including one that was never
// opened.
s32 MsgDialogClose() {
    DialogState& s = State(Dialog::Message);
    if (!s.initialized.load()) {
        return kDialogNotInitialized;
    }
    s.status.store(kStatusFinished);
    return 0;
}

s32 MsgDialogGetResult(void* result) {
    // The finished check comes before the null check, so an unfinished dialog reports
    // kDialogNotFinished even when result is null.
    if (State(Dialog::Message).status.load() != kStatusFinished) {
        return kDialogNotFinished;
    }
    if (result == nullptr) {
        return kDialogParameter;
    }
    WriteResult(result, g_msg_mode.load(), g_msg_button.load());
    return 0;
}

// ---- save-data dialog ----

s32 SaveDataDialogInitialize() {
    return DialogInitialize(Dialog::SaveData);
}
s32 SaveDataDialogTerminate() {
    return DialogTerminate(Dialog::SaveData);
}
s32 SaveDataDialogUpdateStatus() {
    return DialogStatus(Dialog::SaveData);
}
s32 SaveDataDialogIsReadyToDisplay() {
    return 1;
}

s32 SaveDataDialogOpen(const void* parameter) {
    DialogState& s = State(Dialog::SaveData);
    if (!s.initialized.load()) {
        return kDialogNotInitialized;
    }
    if (parameter == nullptr) {
        return kDialogParameter;
    }
    // The mode is at byte 52. It is stored and counted whatever its value, but only modes below 32
    // can be logged, because the bit shift needs a count under 32.
    const u32 mode = Read<u32>(parameter, 52);
    if (mode < 32) {
        const u32 bit = 1u << mode;
        // fetch_or returns the earlier mask, so only the first open of each mode finds its bit
        // clear and prints.
        if ((g_save_modes_seen.fetch_or(bit) & bit) == 0) {
            std::printf("Runtime: SaveDataDialog mode %u opened (%s)\n", mode,
                        mode == 5 ? kRunning : "completed immediately, no dialog UI yet");
        }
    }
    CountDialogOpen();
    g_save_mode.store(mode);
    // Mode 5 stays running until SaveDataDialogClose, and runtime_save_in_progress reports it in
    // the meantime.
    s.status.store(mode == 5 ? kStatusRunning : kStatusFinished);
    return 0;
}

s32 SaveDataDialogClose(const void*) {
    DialogState& s = State(Dialog::SaveData);
    u32 expected = kStatusRunning;
    // Only a running dialog moves to finished. Closing a finished or never-opened dialog returns
    // kDialogNotRunning.
    if (!s.status.compare_exchange_strong(expected, kStatusFinished)) {
        return kDialogNotRunning;
    }
    return 0;
}

s32 SaveDataDialogGetResult(void* result) {
    if (State(Dialog::SaveData).status.load() != kStatusFinished) {
        return kDialogNotFinished;
    }
    if (result == nullptr) {
        return kDialogParameter;
    }
    const u32 mode = g_save_mode.load();
    // The button word is 0 for mode 5 and 1 for every other mode.
    WriteResult(result, mode, mode == 5 ? 0 : 1);
    return 0;
}

// ---- profile, store and error dialogs ----

s32 ProfileDialogInitialize() {
    return DialogInitialize(Dialog::Profile);
}
s32 ProfileDialogTerminate() {
    return DialogTerminate(Dialog::Profile);
}
s32 ProfileDialogUpdateStatus() {
    return DialogStatus(Dialog::Profile);
}
s32 ProfileDialogOpen(const void*) {
    return OpenImmediate(Dialog::Profile, "NpProfileDialog");
}

s32 ProfileDialogGetResult(s32* result) {
    if (result != nullptr) {
        *result = 0;
    }
    return 0;
}

s32 CommerceDialogInitialize() {
    return DialogInitialize(Dialog::Commerce);
}
s32 CommerceDialogTerminate() {
    return DialogTerminate(Dialog::Commerce);
}
s32 CommerceDialogUpdateStatus() {
    return DialogStatus(Dialog::Commerce);
}
s32 CommerceDialogOpen(const void*) {
    return OpenImmediate(Dialog::Commerce, "NpCommerceDialog");
}

s32 ErrorDialogInitialize() {
    return DialogInitialize(Dialog::Error);
}
s32 ErrorDialogTerminate() {
    return DialogTerminate(Dialog::Error);
}
s32 ErrorDialogUpdateStatus() {
    return DialogStatus(Dialog::Error);
}
s32 ErrorDialogOpen(const void*) {
    return OpenImmediate(Dialog::Error, "ErrorDialog");
}

// ---- trophies ----

void SetAchievements(VoidFn register_fn, UnlockFn unlock_fn) {
    g_achievements_register.store(register_fn);
    g_achievements_unlock.store(unlock_fn);
}

s32 TrophyCreateContext(s32* context, s32, u32, u64) {
    if (context == nullptr) {
        return kTrophyParameter;
    }
    *context = static_cast<s32>(NewId());
    return 0;
}

s32 TrophyCreateHandle(s32* handle) {
    if (handle == nullptr) {
        return kTrophyParameter;
    }
    *handle = static_cast<s32>(NewId());
    return 0;
}

s32 TrophyRegisterContext(s32, s32, u64) {
    // Each registration calls the hook once, and a null hook is skipped.
    if (VoidFn fn = g_achievements_register.load()) {
        fn();
    }
    return 0;
}

s32 TrophyUnlockTrophy(s32, s32, s32 id, s32* platinum_id) {
    std::printf("Runtime: trophy %d unlocked\n", id);
    CountTrophyUnlock();
    if (UnlockFn fn = g_achievements_unlock.load()) {
        fn(id);
    }
    if (platinum_id != nullptr) {
        *platinum_id = -1;
    }
    return 0;
}

s32 TrophyGetGameInfo(s32, s32, void* details, void* data) {
    // Both info queries answer with zeroed records of the sizes the game declared.
    ClearSizedRecord(details);
    ClearSizedRecord(data);
    return 0;
}

s32 TrophyGetTrophyInfo(s32, s32, s32, void* details, void* data) {
    ClearSizedRecord(details);
    ClearSizedRecord(data);
    return 0;
}

s32 TrophyGetTrophyUnlockState(s32, s32, void* flags, u32* count) {
    if (flags != nullptr) {
        std::memset(flags, 0, 16);
    }
    if (count != nullptr) {
        *count = 0;
    }
    return 0;
}

void ResetDialogsForTests() {
    // Restores every default, including the trophy hooks that SetAchievements may have replaced.
    for (DialogState& s : g_dialogs) {
        s.initialized.store(0);
        s.status.store(kStatusNone);
    }
    g_msg_mode.store(0);
    g_msg_button.store(1);
    g_save_mode.store(0);
    g_save_modes_seen.store(0);
    g_achievements_register.store(&runtime_achievements_register);
    g_achievements_unlock.store(&runtime_achievements_unlock);
}

} // namespace Kv8Services

extern "C" int runtime_save_in_progress(void) {
    using namespace Kv8Services;
    // Both conditions are checked because g_save_mode stays 5 after the dialog is closed. Only an
    // open, still-running mode 5 counts as a save in progress.
    return (g_save_mode.load() == 5 && DialogStatus(Dialog::SaveData) == kStatusRunning) ? 1 : 0;
}
