// The crash-report uploader's core, without its dialog: the crash context (DUMP.ini and the
// crash parameters of the command line), the report, the texts of the error-log request, and the
// dump's ZIP. Stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// DUMP.ini's section DUMP, converted from code page 936 to UTF-8; a missing file or key gives
// the default.
struct DumpIniValues {
  std::string Resolution = "360*240";
  std::string UserID;
  std::string ADUin;
  std::string DumpStatus = "NoPub";
};

// The members of the crash parameters that the uploader reads.
struct CrashParams {
  std::string UploadUrl;          // the error-log request's address
  std::string DumpFilePath;       // the minidump to zip and upload
  std::string Account;            // handed to the dialog, not sent
  std::string ExeName;            // the crashed program's name: error-log module and ZIP name
  std::string ToolVersion;        // the program's version: report, error log, ZIP name
  bool hasAccount = false;        // a non-null "Account": the report carries DUMP.ini's UserID
  bool hasOutResolution = false;  // a non-null "OutResolution": the report carries the Resolution
  bool hasToolVersion = false;    // a non-null "ToolVersion"
};

// Every value is cut to this many bytes, as the fixed buffers of the file's first readers did.
constexpr size_t kMaxDumpIniValue = 259;

DumpIniValues ReadDumpIni(const std::string& path);

// Reads the crash parameters from the argument after "-a" (a JSON object; -f, -u, -t, -v and -p
// are accepted and ignored). False without -a, when the text is not a JSON object, or when one
// of the members read is neither a string nor null.
bool ParseCommandLine(const std::vector<std::string>& args, CrashParams& params);

// The crash report: a JSON object in the styled layout ("{", one member per line indented by three
// spaces as `"Name" : value`, "}" and a line end), members in byte order of their names.
std::string BuildReportJson(const CrashParams& params, const DumpIniValues& ini, int32_t timestamp);
// The report's time stamp: the low 32 bits of the seconds since 1970, as a signed number.
int32_t DumpTimestamp(std::time_t now);

// Removes + " / ? % # & = \ space < > ' { } [ ] and keeps everything else (line breaks too).
std::string StripUrlChars(std::string_view text);
// Code page 936 to UTF-8. Bytes that are not code page 936 are read as UTF-8 instead (malformed
// sequences become U+FFFD), so nothing is dropped.
std::string AnsiToUtf8(std::string_view text);

// The error-log request's parameter: a compact JSON object with "Tag" ("ErrorLog"), "uin",
// "description", "errmodule", "station" and "version", in that order, every value a JSON string.
std::string ErrorLogParameter(const std::string& uin, const std::string& description,
                              const std::string& errmodule, const std::string& station,
                              const std::string& version);

// ExeName "_v" ToolVersion "_" station "_" Y-M-D-h-m-s "-" uin ".zip", numbers without leading
// zeros: "Castora_v2.0.0.6__2020-7-6-15-4-9-.zip". Of the four texts only the characters
// [A-Za-z0-9._-] are kept, so the name is always one plain file name.
std::string ZipName(const std::string& exeName, const std::string& toolVersion,
                    const std::string& station, const std::tm& local, const std::string& uin);

// Writes a ZIP (mode 0600) holding the source file deflated, as one entry named after the
// source's file name. Prints what it did on standard output. On failure returns false and leaves
// no ZIP file behind.
bool ZipOneFile(const std::string& zipPath, const std::string& sourcePath);

// Whether the dump may be uploaded and then deleted: an absolute path to a regular file named
// "<exeName>.dmp" directly inside the program's folder.
bool IsUploadableDump(const std::string& dumpPath, const std::string& programDir,
                      const std::string& exeName);
