// The crash context Castora keeps for its crash handler and for the crash-report uploader: the
// crash parameters handed to the uploader on its command line, and DUMP.ini beside the program.
// The main window calls these on its UI thread (DUMP.ini is written from there only).
#pragma once

#include <string>

struct AppConfig;
struct UserInfo;

// Where a crash of the program at exePath leaves its minidump, and where the uploader looks for
// it: the program's folder, its name without extension, ".dmp".
std::wstring DumpFilePathFor(const std::wstring& exePath);

// The crash parameters: a compact UTF-8 JSON object of seven strings ("UploadUrl", "DumpFilePath",
// "Account", "VornId", "ExeName", "ToolVersion", "OutResolution") for the program at exePath (its
// version is this build's). When it would not fit the crash handler's prepared argument, the
// longest values are shortened (at a character boundary), so the object always stays whole.
std::string BuildCrashReportParams(const AppConfig& config, const UserInfo& user,
                                   const std::wstring& exePath);

// Installs the crash handler (install != 0) or refreshes its texts (0) from the process's
// configuration and account: the uploader Faultpost beside the program, DUMP_URL and the crash
// parameters.
void SetupCrashReport(int install);

// DUMP.ini in the program's folder, section DUMP: "ADUin" (Uin), "DumpStatus" ("NoPub"),
// "Resolution" (the output size) and "UserID" (strUserID), in code page 936, other sections and
// keys kept, saved once and atomically.
void WriteDumpIni();
// Sets "DumpStatus" ("NoPub" or "OnPub") the same way.
void SetDumpStatus(const wchar_t* status);

// The two above for a given folder and account; false when the file could not be written.
bool WriteDumpIniIn(const std::wstring& folder, const UserInfo& user);
bool SetDumpStatusIn(const std::wstring& folder, const std::wstring& status);
