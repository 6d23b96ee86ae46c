// The uploader's core: crash context, report texts and the dump's ZIP. No shared state.
#include "uploader/FaultpostCore.h"

#include <fcntl.h>
#include <json/json.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/IniFile.h"
#include "common/TextConvert.h"
#include "common/TextUtil.h"

namespace {

constexpr const char* kDumpSection = "DUMP";

// Owns an open archive; an archive not closed successfully is discarded, so no partial file is
// written by the library.
struct ZipDiscarder {
  // zip_discard frees the archive without writing anything, so every early return leaves no
  // half-written ZIP; after a successful zip_close the pointer must be released instead, because
  // zip_close has already freed it.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscarder>;

// An empty or missing value gives the fallback; otherwise the text is decoded as CP936 or UTF-8,
// then cut to kMaxDumpIniValue wide characters, so a multi-byte UTF-8 sequence is never split.
std::string DumpIniValue(const IniFile& ini, const char* key, const std::string& fallback) {
  std::string value = ini.GetValue(kDumpSection, key);
  if (value.empty()) return fallback;
  std::wstring wide = Utf8ToWide(AnsiToUtf8(value));
  if (wide.size() > kMaxDumpIniValue) wide.resize(kMaxDumpIniValue);
  return WideToUtf8(wide);
}

// A JSON string with its quotes, UTF-8 kept as it is.
std::string QuotedJson(const std::string& text) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, Json::Value(text));
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  // An unresolvable path gives "", which callers treat as no match.
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace

DumpIniValues ReadDumpIni(const std::string& path) {
  IniFile ini;
  ini.Load(path);  // a missing file leaves every default
  DumpIniValues values;
  // Each default is passed as the fallback, so a key that is absent or empty keeps the value
  // DumpIniValues starts with.
  values.Resolution = DumpIniValue(ini, "Resolution", values.Resolution);
  values.UserID = DumpIniValue(ini, "UserID", values.UserID);
  values.ADUin = DumpIniValue(ini, "ADUin", values.ADUin);
  values.DumpStatus = DumpIniValue(ini, "DumpStatus", values.DumpStatus);
  return values;
}

bool ParseCommandLine(const std::vector<std::string>& args, CrashParams& params) {
  size_t at = 0;
  while (at < args.size() && args[at] != "-a") ++at;
  if (at + 1 >= args.size()) return false;
  const std::string& text = args[at + 1];

  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // Comments are allowed in the JSON, but an array, number or string at the top level is refused.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    return false;
  }
  // asString would turn a number or a boolean into text: a member of another type is refused.
  auto read = [&root](const char* name, std::string& out, bool* present) {
    const Json::Value& member = root[name];
    // An absent or null member is accepted, leaving the default and the present flag false.
    if (member.isNull()) return true;
    if (!member.isString()) return false;
    out = member.asString();
    if (present != nullptr) *present = true;
    return true;
  };
  // Everything is parsed into a local copy, so params stays untouched on any failure.
  CrashParams parsed;
  if (!read("UploadUrl", parsed.UploadUrl, nullptr) ||
      !read("DumpFilePath", parsed.DumpFilePath, nullptr) ||
      !read("Account", parsed.Account, &parsed.hasAccount) ||
      !read("ExeName", parsed.ExeName, nullptr) ||
      !read("ToolVersion", parsed.ToolVersion, &parsed.hasToolVersion)) {
    return false;
  }
  // Only presence matters here; the reported resolution comes from DUMP.ini, not from this member.
  parsed.hasOutResolution = !root["OutResolution"].isNull();
  params = parsed;
  return true;
}

std::string BuildReportJson(const CrashParams& params, const DumpIniValues& ini,
                            int32_t timestamp) {
  Json::Value report(Json::objectValue);  // members come out in byte order of their names
  report["ADUin"] = ini.ADUin;
  // The command line only decides whether Account appears; its value is UserID from DUMP.ini.
  if (params.hasAccount) report["Account"] = ini.UserID;
  report["DumpStatus"] = ini.DumpStatus;
  report["DumpTimestamp"] = Json::Int(timestamp);
  if (params.hasOutResolution) report["OutResolution"] = ini.Resolution;
  if (params.hasToolVersion) report["ToolVersion"] = params.ToolVersion;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "   ";
  return Json::writeString(writer, report) + "\n";
}

int32_t DumpTimestamp(std::time_t now) {
  // Only the low 32 bits are kept and read as signed: 2^32 + 5 gives 5, and 2^31 gives -2^31.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(now)));
}

std::string StripUrlChars(std::string_view text) {
  // Each listed character is dropped, so "a b/c" becomes "abc".
  constexpr std::string_view kRemoved = "+\"/?%#&=\\ <>'{}[]";
  std::string out;
  for (char c : text) {
    if (kRemoved.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

std::string AnsiToUtf8(std::string_view text) {
  std::wstring wide;
  // When the text does not decode as CP936, it is taken as UTF-8.
  if (Cp936ToWide(text, wide)) return WideToUtf8(wide);
  return WideToUtf8(Utf8ToWide(text));
}

std::string ErrorLogParameter(const std::string& uin, const std::string& description,
                              const std::string& errmodule, const std::string& station,
                              const std::string& version) {
  // Every value goes through QuotedJson, so quotes or backslashes in a description cannot break
  // the object.
  return "{\"Tag\":\"ErrorLog\",\"uin\":" + QuotedJson(uin) +
         ",\"description\":" + QuotedJson(description) + ",\"errmodule\":" + QuotedJson(errmodule) +
         ",\"station\":" + QuotedJson(station) + ",\"version\":" + QuotedJson(version) + "}";
}

std::string ZipName(const std::string& exeName, const std::string& toolVersion,
                    const std::string& station, const std::tm& local, const std::string& uin) {
  char stamp[96];
  // The fields are unpadded, so 7 minutes prints as "7".
  std::snprintf(stamp, sizeof stamp, "%d-%d-%d-%d-%d-%d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The texts come from the command line: kept to plain name characters, no "/" or ".." can place
  // the file (opened with O_TRUNC, later unlinked) outside the dump's folder.
  return PlainNameChars(exeName) + "_v" + PlainNameChars(toolVersion) + "_" +
         PlainNameChars(station) + "_" + stamp + "-" + PlainNameChars(uin) + ".zip";
}

bool ZipOneFile(const std::string& zipPath, const std::string& sourcePath) {
  if (zipPath.empty() || sourcePath.empty()) return false;
  // The source is opened only to check that it is readable; libzip reopens it by path when the
  // archive is closed.
  int source = open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    std::printf("WARNING: zip source file '%s' cannot be found, operation aborted\n",
                sourcePath.c_str());
    return false;
  }
  close(source);
  // The ZIP holds process memory like the dump: it is made for this user only. The library keeps
  // the mode of the file it replaces.
  int file = open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_CREAT's mode applies only to a new file and is reduced by the umask, so fchmod sets 0600 on
  // a reused file too; O_NOFOLLOW refuses a symbolic link at the ZIP path.
  bool created = file >= 0 && fchmod(file, 0600) == 0;
  if (file >= 0) close(file);
  int error = 0;
  ZipPtr archive(created ? zip_open(zipPath.c_str(), ZIP_TRUNCATE, &error) : nullptr);
  if (!archive) {
    // The file is removed only when this call opened it, which includes the case where fchmod
    // failed.
    if (file >= 0) unlink(zipPath.c_str());
    std::printf("ERROR: failed to create zip file '%s'\n", zipPath.c_str());
    return false;
  }
  size_t slash = sourcePath.rfind('/');
  // Only the base name is stored, so the archive holds no folders.
  std::string entry = slash == std::string::npos ? sourcePath : sourcePath.substr(slash + 1);
  bool added = false;
  // A length of -1: the whole file.
  if (zip_source_t* data = zip_source_file(archive.get(), sourcePath.c_str(), 0, -1)) {
    zip_int64_t index = zip_file_add(archive.get(), entry.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A failed zip_file_add leaves the source with the caller, so it is freed here; on success
      // the archive owns it.
      zip_source_free(data);
    } else {
      // A level of 0 means the library's default deflate level.
      added = zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index),
                                       ZIP_CM_DEFLATE, 0) == 0 &&
              zip_close(archive.get()) == 0;
      if (added) archive.release();  // closed and freed by zip_close
    }
  }
  if (!added) {
    // The archive is discarded before the unlink, so the library cannot rewrite the file after it
    // is removed.
    archive.reset();
    unlink(zipPath.c_str());
    std::printf("WARNING: failed to add zip source file '%s'\n", sourcePath.c_str());
    return false;
  }
  std::printf("added '%s' to zip file '%s'\n", sourcePath.c_str(), zipPath.c_str());
  return true;
}

bool IsUploadableDump(const std::string& dumpPath, const std::string& programDir,
                      const std::string& exeName) {
  // The path must be absolute and must name a file, not a folder.
  if (dumpPath.empty() || dumpPath.front() != '/' || dumpPath.back() == '/') return false;
  size_t slash = dumpPath.rfind('/');
  std::string name = dumpPath.substr(slash + 1);
  // "/app.dmp" gives the folder "/".
  std::string folder = slash == 0 ? "/" : dumpPath.substr(0, slash);
  // The name must be exactly exeName plus ".dmp": for exeName "app", only "app.dmp" passes.
  if (exeName.empty() || exeName.find('/') != std::string::npos || name != exeName + ".dmp") {
    return false;
  }
  struct stat st {};
  // lstat refuses a symbolic link named like the dump, as well as anything other than a regular
  // file.
  if (lstat(dumpPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string real = RealPath(folder);
  // Both folders are resolved before comparing, so links to the same folder match; a folder that
  // cannot be resolved never matches.
  return !real.empty() && real == RealPath(programDir);
}
