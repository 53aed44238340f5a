#pragma once

// Pieces of the start-up save backup, exposed for tests.

#include <cstdint>
#include <ctime>
#include <string>

namespace Kv8Save {

/// "YYYYMMDD-HHMMSS", optionally followed by '-' and digits, and nothing else.
bool IsBackupName(const char* name);

/// True when backup a was made after backup b (by date and time, then by the
/// sequence number within one second: plain < -2 < ... < -9 < -10).
bool NewerBackup(const std::string& a, const std::string& b);

/// Appends the manifest lines of one folder of the saves tree (recursively).
void Manifest(const std::string& saves, const std::string& rel, std::string& text);

/// Copies a folder tree; 0, or -1 when any entry failed (the copy goes on).
int CopyTree(const std::string& from, const std::string& to, std::uint64_t& bytes);

/// The configured number of backups to keep (below 1: backups off).
int BackupCount();

/// The local-time name of a backup made at the given time.
std::string BackupName(std::time_t when);

} // namespace Kv8Save
