/*
 * Declares the guest entry points of the service and offline tables, the result codes they return
 * and the dialog statuses. Entries take and return values in the System V convention, and any
 * pointer they receive is used directly as host memory. SymbolOf maps a canonical import name to
 * the symbol name that LookupService and LookupOffline take, and those lookups yield null for a
 * name they do not hold. Each dialog kind keeps one state, chosen by its Dialog or OfflineDialog
 * value, and successful opens and trophy unlocks feed the report's counters. The reset hooks put
 * each part's globals back to their defaults between tests.
 */
#pragma once

// The guest entry points of the service and offline tables (System V
// convention; guest pointers are host pointers). Tests call them directly.

#include <cstddef>
#include <cstdint>

namespace Kv8Services {

using s32 = std::int32_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Reinterprets the unsigned error value as signed. Every code below has its top bit set, so
// 0x80B80003, for example, becomes a negative s32, and a caller testing result < 0 treats it as a
// failure.
constexpr s32 Code(u32 value) {
    return static_cast<s32>(value);
}

// Result codes.
constexpr s32 kUserInvalidArgument = Code(0x80960005u);
constexpr s32 kUserNoEvent = Code(0x80960007u);
constexpr s32 kUserBufferTooShort = Code(0x8096000Au);
constexpr s32 kSystemParameter = Code(0x80A10003u);
constexpr s32 kSystemNoEvent = Code(0x80A10004u);
// DialogInitialize returns kDialogAlreadyInitialized on a second call, and DialogTerminate returns
// kDialogNotInitialized when nothing is open. SaveDataDialogClose returns kDialogNotRunning unless
// the dialog is running, and both GetResult entries return kDialogNotFinished until the dialog is
// finished.
constexpr s32 kDialogNotInitialized = Code(0x80B80003u);
constexpr s32 kDialogAlreadyInitialized = Code(0x80B80004u);
constexpr s32 kDialogParameter = Code(0x80B80005u);
constexpr s32 kDialogNotRunning = Code(0x80B80008u);
constexpr s32 kDialogNotFinished = Code(0x80B80009u);
// ImeDialogInit returns kImeBusy while an earlier input is still running, and kImeParameter for a
// null parameter, a null buffer or a zero length. ImeDialogGetResult returns kImeNotFinished until
// the input has been accepted or cancelled.
constexpr s32 kImeBusy = Code(0x80BC0003u);
constexpr s32 kImeParameter = Code(0x80BC0004u);
constexpr s32 kImeNotFinished = Code(0x80BC0101u);
// TrophyCreateContext and TrophyCreateHandle return this code only for a null output pointer.
constexpr s32 kTrophyParameter = Code(0x80551604u);
constexpr s32 kPlayGoBadHandle = Code(0x80B20009u);
constexpr s32 kPlayGoBadPointer = Code(0x80B2000Au);
constexpr s32 kPlayGoBadSize = Code(0x80B2000Bu);
constexpr s32 kPlayGoBadChunk = Code(0x80B2000Cu);
constexpr s32 kMouseParameter = Code(0x80DF0001u);
constexpr s32 kDiscMapNoData = Code(0x81100004u);
constexpr s32 kNetUnreachable = Code(0x80410133u);
constexpr s32 kNetBadFamily = Code(0x80410116u);
constexpr s32 kNetCtlParameter = Code(0x80412107u);
constexpr s32 kNetCtlNoInfo = Code(0x80412108u);
constexpr s32 kHttpNoConnection = Code(0x80431063u);
constexpr s32 kHttpParameter = Code(0x80431077u);
constexpr s32 kNpParameter = Code(0x80550003u);
constexpr s32 kNpSignedOut = Code(0x80550006u);
constexpr s32 kNpIdMismatch = Code(0x80550609u);
constexpr s32 kVoiceParameter = Code(0x8029000Bu);
constexpr s32 kAudioInUnavailable = Code(0x80260109u);
constexpr s32 kContentExportUnavailable = Code(0x809D3001u);
constexpr s32 kRtcParameter = Code(0x80B50002u);

// Dialog statuses.
constexpr u32 kStatusNone = 0;
// Initialize moves a dialog from none to initialized. Opening it moves it to running or finished,
// and Terminate returns it to none. The UpdateStatus entries return these numbers unchanged.
constexpr u32 kStatusInitialized = 1;
constexpr u32 kStatusRunning = 2;
constexpr u32 kStatusFinished = 3;

// Shared answers.
s32 ReturnZero();
s32 ReturnSignedOut();
s32 ReturnNewId();
s32 ReturnDiscMapNoData();

// ---- user service ----
s32 UserServiceInitialize(const void* parameter);
s32 UserServiceGetInitialUser(s32* user);
s32 UserServiceGetLoginUserIdList(s32* list);
s32 UserServiceGetUserName(s32 user, char* buffer, std::size_t size);
s32 UserServiceGetEvent(void* event);

// ---- system service ----
s32 SystemServiceParamGetInt(s32 id, s32* value);
s32 SystemServiceGetStatus(void* status);
s32 SystemServiceReceiveEvent(void* event);
s32 SystemServiceHideSplashScreen();
s32 SystemServiceLaunchWebBrowser(const char* uri, const void* parameter);
s32 SystemServiceLoadExec(const char* path, char* const* arguments);
/// The tag chosen for an executable path ("vx1" unless a known marker matches).
const char* LoadExecTag(const char* path);

// ---- common dialogs ----
enum class Dialog { Message, SaveData, Profile, Commerce, Error, Count };
// These generic handlers index one shared state per Dialog value. Count only sizes that array and
// is never a dialog, so new kinds must go before it.
s32 DialogInitialize(Dialog d);
s32 DialogTerminate(Dialog d);
s32 DialogStatus(Dialog d);
// Each per-dialog wrapper forwards to the generic handler with a fixed Dialog value, so all kinds
// share the same initialise and terminate rules.
s32 MsgDialogInitialize();
s32 MsgDialogTerminate();
s32 MsgDialogUpdateStatus();
// Reads the mode at byte 56 of the parameter. Mode 2 stays running until MsgDialogClose, and every
// other mode finishes at once.
s32 MsgDialogOpen(const void* parameter);
s32 MsgDialogClose();
s32 MsgDialogGetResult(void* result);
s32 SaveDataDialogInitialize();
s32 SaveDataDialogTerminate();
s32 SaveDataDialogUpdateStatus();
s32 SaveDataDialogOpen(const void* parameter);
s32 SaveDataDialogClose(const void* parameter);
s32 SaveDataDialogGetResult(void* result);
// Always returns 1, whatever the dialog's state.
s32 SaveDataDialogIsReadyToDisplay();
s32 ProfileDialogInitialize();
s32 ProfileDialogTerminate();
s32 ProfileDialogUpdateStatus();
s32 ProfileDialogOpen(const void* parameter);
// Writes 0 through a non-null pointer and returns 0, even when no profile dialog was opened.
s32 ProfileDialogGetResult(s32* result);
s32 CommerceDialogInitialize();
s32 CommerceDialogTerminate();
s32 CommerceDialogUpdateStatus();
s32 CommerceDialogOpen(const void* parameter);
s32 ErrorDialogInitialize();
s32 ErrorDialogTerminate();
s32 ErrorDialogUpdateStatus();
s32 ErrorDialogOpen(const void* parameter);

// ---- text input ----
s32 ImeDialogInit(const void* parameter, const void* extended);
// Polls the window's text entry on each call while input is running. Returns 1 while running, 2
// once the input has completed, and 0 when neither holds, for example after ImeDialogTerm.
s32 ImeDialogGetStatus();
// Writes 0 for accepted text and 1 for a cancel.
s32 ImeDialogGetResult(s32* end_status);
s32 ImeDialogTerm();

// ---- trophies ----
s32 TrophyCreateContext(s32* context, s32 user, u32 service_label, u64 options);
s32 TrophyCreateHandle(s32* handle);
s32 TrophyRegisterContext(s32 context, s32 handle, u64 options);
// Logs and counts every call, repeated ids included, then forwards the id to the unlock hook and
// writes -1 through a non-null platinum_id.
s32 TrophyUnlockTrophy(s32 context, s32 handle, s32 id, s32* platinum_id);
s32 TrophyGetGameInfo(s32 context, s32 handle, void* details, void* data);
s32 TrophyGetTrophyInfo(s32 context, s32 handle, s32 id, void* details, void* data);
// Zeroes the first 16 bytes of flags and sets count to 0.
s32 TrophyGetTrophyUnlockState(s32 context, s32 handle, void* flags, u32* count);

// ---- PlayGo ----
s32 PlayGoInitialize(const void* parameter);
s32 PlayGoOpen(u32* handle, const void* parameter);
s32 PlayGoGetChunkId(u32 handle, std::uint16_t* list, u32 list_size, u32* count);
s32 PlayGoGetLocus(u32 handle, const std::uint16_t* ids, u32 count, std::int8_t* loci);
s32 PlayGoGetEta(u32 handle, const std::uint16_t* ids, u32 count, u64* eta);
s32 PlayGoGetInstallSpeed(u32 handle, u32* speed);
s32 PlayGoGetLanguageMask(u32 handle, u64* mask);
s32 PlayGoGetProgress(u32 handle, const std::uint16_t* ids, u32 count, u64* progress);
s32 PlayGoGetToDoList(u32 handle, void* list, u32 list_size, u32* count);
s32 PlayGoSetInstallSpeed(u32 handle, u32 speed);
s32 PlayGoSetLanguageMask(u32 handle, u64 mask);
s32 PlayGoPrefetch(u32 handle, const std::uint16_t* ids, u32 count, u32 ignorable);
/// The chunk count of the last initialisation.
u32 PlayGoChunks();

// ---- devices ----
s32 MouseRead(s32 handle, void* data, s32 count);

// ---- network (offline) ----
s32* NetErrnoLoc();
std::uint16_t NetHtons(std::uint16_t value);
u32 NetHtonl(u32 value);
s32 NetInetPton(s32 family, const char* text, void* address);
const char* NetInetNtop(s32 family, const void* address, char* text, u32 size);
s32 NetUnreachable();
s32 NetCtlGetState(s32* state);
s32 NetCtlGetInfo(s32 code, void* info);
s32 NetCtlRegisterCallback(void* function, void* argument, s32* id);
s32 NetCtlGetNatInfo(void* record);
s32 HttpNoConnection();
s32 HttpCreateEpoll(s32 context, u64* handle);
s32 HttpWaitRequest(u64 handle, void* events, s32 count, s32 timeout_us);
s32 NpGetState(s32 user, s32* state);
s32 NpRegisterGamePresenceCallback(void* function, void* argument);
s32 NpPollAsync(s32 request, s32* result);
// The NP id and online id comparisons: 0 equal, kNpIdMismatch not, kNpParameter for a null.
s32 NpCmpNpId(const void* a, const void* b);
s32 NpCmpOnlineId(const void* a, const void* b);
s32 VoiceCreatePort(const void* unused, u32* id);
s32 VoiceGetPortInfo(u32 port, void* info);
s32 VoiceReadFromOPort(u32 port, void* data, u32* size);
s32 AudioInUnavailable();

// ---- offline table ----
enum class OfflineDialog { CustomData, Invitation, WebBrowser, Facebook, Count };
// The offline dialogs keep their own states, indexed by OfflineDialog. As with Dialog, Count only
// sizes the array.
s32 OfflineDialogInitialize(OfflineDialog d);
s32 OfflineDialogTerminate(OfflineDialog d);
s32 OfflineDialogOpen(OfflineDialog d);
s32 OfflineDialogClose(OfflineDialog d);
s32 OfflineDialogStatus(OfflineDialog d);
s32 OfflineDialogGetResult(OfflineDialog d, void* result);
s32 OfflineNewId();
s32 RtcTickAddMinutes(u64* out, const u64* in, std::int64_t minutes);

/// The symbol name of a canonical import name (the name itself when unknown).
const char* SymbolOf(const char* canonical_name);

/// Looks a symbol name up in the service table or the offline table (null when absent).
void* LookupService(const char* symbol);
void* LookupOffline(const char* symbol);
/// The number of names in each table.
std::size_t ServiceTableSize();
std::size_t OfflineTableSize();

// Internal: reset hooks of the parts (tests).
void ResetDialogsForTests();
// Clears the input state and restores the window's text-input functions that SetTextInput may have
// replaced.
void ResetImeForTests();
void ResetPlayGoForTests();
void ResetOfflineForTests();

// Internal: counters for the report.
void CountDialogOpen();
// Called once for each successful dialog open and once for each TrophyUnlockTrophy call.
void CountTrophyUnlock();

} // namespace Kv8Services
