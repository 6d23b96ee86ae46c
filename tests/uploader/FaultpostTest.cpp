// Faultpost: its texts, the dump's ZIP, the three upload phases against the development server,
// the dialog offscreen, and the whole chain under Xvfb (a crashing program starts the real
// uploader, which sends everything to the development server).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "tests/common/Unprivileged.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbServer.h"
#include "tools/devserver/DevServer.h"
#include "uploader/FaultpostApp.h"
#include "uploader/FaultpostCore.h"
#include "uploader/UploadWorker.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Contents of the DUMP.ini written beside the program in the app and end-to-end tests. The app
// test expects the report's Account to be "77" even though the command line says "demo", and its
// OutResolution to be "1280x720" rather than the command line's "640x480", so those report values
// come from this file.
constexpr const char* kDumpIni =
    "[DUMP]\nADUin=402\nDumpStatus=OnPub\nResolution=1280x720\nUserID=77\n";

// libcurl wants its global init done once before use. The function-local static makes the first
// caller run curl_global_init, and later callers only check the stored result. Every upload test
// and App() call it before any request.
void CurlReady() {
  static bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  ASSERT_TRUE(ready);
}

// One process-wide application for the dialog tests, drawn offscreen.
QApplication& App() {
  // argc and argv are statics because QApplication keeps references to them for its whole life, so
  // they must outlive it.
  static int argc = 1;
  static char name[] = "faultpost_test";
  static char* argv[] = {name, nullptr};
  // Built on first use and never deleted, so every dialog test in the process shares one
  // application.
  static QApplication* app = [] {
    // The app test below uploads through libcurl from inside a dialog callback, so curl is
    // initialised together with the application.
    CurlReady();
    // The platform has to be chosen before QApplication is constructed. "offscreen" lets the
    // dialog tests run with no X display at all.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// The screenshots folder is created first, because saving the grabbed pixmap does not create
// missing folders. grab() renders the widget even on the offscreen platform.
void SaveScreenshot(QWidget& widget, const std::string& name) {
  fs::create_directories(CASTORA_ARTIFACTS_DIR "/screenshots");
  widget.grab().save(
      QString::fromStdString(std::string(CASTORA_ARTIFACTS_DIR "/screenshots/") + name));
}

// One archive entry as read back. method holds libzip's compression method, for example
// ZIP_CM_DEFLATE, and stays -1 only if it is never filled in.
struct ZipEntry {
  std::string name;
  int method = -1;
  std::string bytes;
};

// The entries of a ZIP held in memory.
std::vector<ZipEntry> ReadZip(const std::string& archive) {
  // On any failure to open the archive, the result is an empty vector, so the callers' size checks
  // fail instead of reading garbage.
  std::vector<ZipEntry> entries;
  zip_error_t error;
  zip_error_init(&error);
  // The source does not take over archive's bytes (freep is 0), so archive must stay alive until
  // zip_close.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (zip == nullptr) {
    // The source is freed by hand only when opening failed. Once zip_open_from_source succeeds,
    // the archive owns the source and zip_close releases it.
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
    // st.size is the uncompressed size, so bytes is presized to exactly what zip_fread fills.
    ZipEntry entry{st.name, st.comp_method, std::string(st.size, '\0')};
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (file != nullptr) {
      zip_fread(file, entry.bytes.data(), entry.bytes.size());
      zip_fclose(file);
    }
    entries.push_back(std::move(entry));
  }
  zip_close(zip);
  zip_error_fini(&error);
  return entries;
}

// A dump of some size, with bytes no compressor squeezes to nothing.
std::string DumpBytes() {
  // "MDMP" opens the bytes because the end-to-end check looks for these four bytes at the start of
  // the uploaded dump.
  std::string bytes = "MDMP";
  // A linear congruential step with 32-bit wraparound, seeded with 1 on every call. Every call
  // therefore gives the same 48 * 1024 = 49152 bytes, which lets the ZIP test compare an entry
  // against a second DumpBytes().
  for (uint32_t x = 1; bytes.size() < 48 * 1024;) {
    x = x * 1103515245u + 12345u;
    // Only the top byte of each state is kept, because the low bits of such a generator repeat
    // with short periods and would compress well.
    bytes += static_cast<char>(x >> 24);
  }
  return bytes;
}

// Names only, non-recursive and sorted, so checks against an expected list do not depend on
// directory iteration order. Subfolders such as Castora_v are listed too.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// fs::canonical follows links and drops "." and ".." parts, so the folder handed to the code under
// test is absolute and link-free. The outside-folder and link cases below rely on that.
std::string Canonical(const TempDir& dir) { return fs::canonical(dir.path()).string(); }

// A program folder holding a dump and a report file beside it.
struct ProgramFolder {
  // Member order matters: path is computed from dir, and dump from path, in declaration order.
  TempDir dir;
  std::string path = Canonical(dir);
  std::string dump = path + "/Castora.dmp";
  std::string bytes = DumpBytes();
  // Writes the dump and a Castora.rpt beside it. The success tests expect both files, plus the
  // ZIP, to be gone afterwards.
  ProgramFolder() {
    WriteFile(dump, bytes);
    WriteFile(path + "/Castora.rpt", "report");
  }
};

UploadJob JobFor(const ProgramFolder& folder, const DevServer& server) {
  UploadJob job;
  job.report = "{\n   \"ADUin\" : \"402\"\n}\n";
  job.UploadUrl = server.ErrorLogUrl();
  job.DumpFilePath = folder.dump;
  job.ExeName = "Castora";
  job.ToolVersion = "2.0.0.6";
  job.description = "第一行\n第二行";
  job.programDir = folder.path;
  return job;
}

// Only the collect and dump-upload services live in the settings. The error-log address comes with
// the job.
UploadSettings SettingsFor(const DevServer& server) {
  UploadSettings settings;
  settings.collectUrl = server.CollectUrl();
  settings.dumpUploadUrl = server.DumpUploadUrl();
  return settings;
}

// A port that FreeTcpPort found unused, so connecting to it is refused. This is how a case makes
// exactly one service unreachable.
std::string ClosedPortUrl(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()) + path;
}

// Parse errors are ignored. A bad text gives a null value, whose members read as empty strings, so
// the checks fail by comparison instead of throwing.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

// Members appear in byte order of their names: "ADUin" comes before "Account" because 'D' (0x44)
// sorts below 'c' (0x63).
TEST(FaultpostTexts, ReportHoldsTheMembersTheParametersAskForInByteOrder) {
  DumpIniValues ini;
  ini.ADUin = "402";
  ini.UserID = "77";
  ini.Resolution = "1280x720";
  ini.DumpStatus = "OnPub";
  struct Case {
    const char* name;
    bool account, resolution, version;
    std::string want;
  };
  // ADUin, DumpStatus and DumpTimestamp are always present. Account comes from the ini's UserID,
  // OutResolution from its Resolution, and ToolVersion from the parameters, each only when its
  // flag is set.
  const Case kCases[] = {
      {"none of the three", false, false, false,
       "{\n   \"ADUin\" : \"402\",\n   \"DumpStatus\" : \"OnPub\",\n   \"DumpTimestamp\" : "
       "-2\n}\n"},
      {"all of them", true, true, true,
       "{\n   \"ADUin\" : \"402\",\n   \"Account\" : \"77\",\n   \"DumpStatus\" : \"OnPub\",\n"
       "   \"DumpTimestamp\" : -2,\n   \"OutResolution\" : \"1280x720\",\n"
       "   \"ToolVersion\" : \"2.0.0.6\"\n}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CrashParams params;
    params.ToolVersion = "2.0.0.6";
    params.hasAccount = c.account;
    params.hasOutResolution = c.resolution;
    params.hasToolVersion = c.version;
    // DumpTimestamp keeps the low 32 bits as a signed value: 0x1FFFFFFFE leaves 0xFFFFFFFE, which
    // is -2, and 0x100000005 leaves 5.
    EXPECT_EQ(BuildReportJson(params, ini, DumpTimestamp(0x1FFFFFFFE)), c.want);
  }
  EXPECT_EQ(DumpTimestamp(0x100000005), 5);
}

TEST(FaultpostTexts, DescriptionAndEncodings) {
  // Characters that would break a URL query (&, =, space, quotes, slashes, brackets, +, % and so
  // on) are dropped. Line breaks and non-ASCII text stay.
  EXPECT_EQ(StripUrlChars("a&b=c d"), "abcd");
  EXPECT_EQ(StripUrlChars("x\ny\r\n+\"/?%#&=\\ <>'{}[]z中"), "x\ny\r\nz中");
  struct Case {
    std::string cp936, utf8;
  };
  // Each pair is cp936 input and the UTF-8 expected. 0x80 is a single-byte character, and a lead
  // byte with nothing after it becomes U+FFFD (EF BF BD) instead of vanishing.
  const Case kCases[] = {
      {"\xD6\xD0", "\xE4\xB8\xAD"},  // 中
      {"\xA1\xE3", "\xC2\xB0"},      // degree sign
      {"a\x80"
       "b",
       "a\xE2\x82\xAC"
       "b"},                         // the euro sign is one byte, the b stays
      {"ab\xD6", "ab\xEF\xBF\xBD"},  // a lone lead byte at the end is not lost
  };
  for (const Case& c : kCases) EXPECT_EQ(AnsiToUtf8(c.cp936), c.utf8);

  // Arguments in the order uin, description, errmodule, station, version, as the expected text
  // shows. The newline and quotes are escaped, so parsing the parameter gives the description back
  // unchanged.
  std::string parameter = ErrorLogParameter("", "第一行\n\"二\"", "Castora", "", "2.0.0.6");
  EXPECT_EQ(parameter,
            "{\"Tag\":\"ErrorLog\",\"uin\":\"\",\"description\":\"第一行\\n\\\"二\\\"\","
            "\"errmodule\":\"Castora\",\"station\":\"\",\"version\":\"2.0.0.6\"}");
  EXPECT_EQ(ParseJson(parameter)["description"].asString(), "第一行\n\"二\"");

  // tm_year counts from 1900 and tm_mon from 0, so these fields mean 2020-07-06 15:04:09. The name
  // writes the parts without zero padding: 2020-7-6-15-4-9.
  std::tm local{};
  local.tm_year = 2020 - 1900, local.tm_mon = 6, local.tm_mday = 6;
  local.tm_hour = 15, local.tm_min = 4, local.tm_sec = 9;
  EXPECT_EQ(ZipName("Castora", "2.0.0.6", "", local, ""), "Castora_v2.0.0.6__2020-7-6-15-4-9-.zip");
  // The parts come from the command line: only [A-Za-z0-9._-] of them stay, so the name never
  // holds a folder.
  struct ZipCase {
    std::string exe, version, station, uin, want;
  };
  // The layout is exe_v{version}_{station}_{date}-{uin}.zip. For example "/../../evil" keeps only
  // its dots and letters, giving "....evil", and "站" and "\n" vanish entirely.
  const ZipCase kZipCases[] = {
      {"Castora", "/../../evil", "", "", "Castora_v....evil__2020-7-6-15-4-9-.zip"},
      {"../x", "1.0", "a/b", "c\\d", "..x_v1.0_ab_2020-7-6-15-4-9-cd.zip"},
      {"C a s", "2 .0", "站", "\n", "Cas_v2.0__2020-7-6-15-4-9-.zip"},
      {"", "", "", "", "_v__2020-7-6-15-4-9-.zip"},
  };
  for (const ZipCase& c : kZipCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ZipName(c.exe, c.version, c.station, local, c.uin), c.want);
  }
}

// The JSON after -a supplies the values: DumpFilePath comes out as "/opt/my apps/Castora.dmp", not
// the "-f /x.dmp" given on the line.
TEST(FaultpostCommandLine, ParametersArriveAsTheWriterSerialisedThem) {
  std::string params =
      R"({"UploadUrl":"https://d.invalid/api/LiveApi/dump","DumpFilePath":"/opt/my apps/Castora.dmp",)"
      R"("Account":"a \"b\" C:\\x\\","VornId":"402","ExeName":"Castora","ToolVersion":"2.0.0.6",)"
      R"("OutResolution":"640x480"})";
  CrashParams p;
  ASSERT_TRUE(ParseCommandLine({"-f", "/x.dmp", "-u", "u", "-t", "/opt/Castora", "-v", "2.0.0.6",
                                "-a", params, "-p", "4242"},
                               p));
  EXPECT_EQ(p.UploadUrl, "https://d.invalid/api/LiveApi/dump");
  EXPECT_EQ(p.DumpFilePath, "/opt/my apps/Castora.dmp");
  EXPECT_EQ(p.Account, "a \"b\" C:\\x\\");
  EXPECT_EQ(p.ExeName, "Castora");
  EXPECT_EQ(p.ToolVersion, "2.0.0.6");
  EXPECT_TRUE(p.hasAccount && p.hasOutResolution && p.hasToolVersion);

  ASSERT_TRUE(ParseCommandLine({"-a", R"({"Account":null, /* comment */ "ExeName":"C"})"}, p));
  EXPECT_FALSE(p.hasAccount);
  EXPECT_EQ(BuildReportJson(p, DumpIniValues{}, 1).find("Account"), std::string::npos);

  // Each of these must be refused: no -a, a missing value, text that is not JSON or not an object,
  // and members whose values are not strings.
  const std::vector<std::vector<std::string>> kRefused = {
      {"-f", "/x.dmp"},  // no -a
      {"-a"},            // -a without its value
      {"-a", "not json"},
      {"-a", "[1, 2]"},            // not an object
      {"-a", R"({"ExeName":5})"},  // a number is not text
      {"-a", R"({"Account":{}})"},
      {"-a", R"({"ToolVersion":true})"},
  };
  for (const auto& args : kRefused) {
    SCOPED_TRACE(args.back());
    EXPECT_FALSE(ParseCommandLine(args, p));
  }
}

TEST(FaultpostDumpIni, ValuesConvertedAndDefaultsForWhatIsMissing) {
  TempDir dir;
  // With no DUMP.ini at all, the defaults are empty ADUin and UserID, "NoPub" and "360*240".
  DumpIniValues none = ReadDumpIni(dir / "DUMP.ini");
  EXPECT_EQ(none.ADUin, "");
  EXPECT_EQ(none.UserID, "");
  EXPECT_EQ(none.DumpStatus, "NoPub");
  EXPECT_EQ(none.Resolution, "360*240");

  // UserID is written in cp936 bytes and read back as UTF-8 "用户". The keys left out keep their
  // defaults.
  ASSERT_TRUE(WriteFile(dir / "DUMP.ini", "[DUMP]\nADUin=402\nUserID=\xD3\xC3\xBB\xA7\n"));
  DumpIniValues some = ReadDumpIni(dir / "DUMP.ini");
  EXPECT_EQ(some.ADUin, "402");
  EXPECT_EQ(some.UserID, "用户");
  EXPECT_EQ(some.DumpStatus, "NoPub");
}

TEST(FaultpostZip, OneDeflatedEntryForThisUserOnlyAndNoFileOnFailure) {
  TempDir dir;
  std::string source = dir / "a.dmp";
  ASSERT_TRUE(WriteFile(source, DumpBytes()));
  // dir / "a.zip" yields a path string inside the temporary folder.
  ASSERT_TRUE(ZipOneFile(dir / "a.zip", source));
  std::vector<ZipEntry> entries = ReadZip(ReadFile(dir / "a.zip"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.dmp");
  EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[0].bytes, DumpBytes());
  struct stat st {};
  ASSERT_EQ(stat((dir / "a.zip").c_str(), &st), 0);
  // The ZIP is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each failing call must leave nothing behind: the listing still shows just the dump and the
  // first ZIP.
  EXPECT_FALSE(ZipOneFile("", source));
  EXPECT_FALSE(ZipOneFile(dir / "b.zip", ""));
  EXPECT_FALSE(ZipOneFile(dir / "c.zip", dir / "missing.dmp"));
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"a.dmp", "a.zip"}));

  // A folder the uploader may not write: no ZIP, no leftover. Read-only for its owner too, so the
  // check holds whether the tests run as root (the child runs as another user) or not.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  // The dump stays readable for the other user, so only the folder's write permission can make the
  // ZIP fail.
  ASSERT_EQ(chmod(source.c_str(), 0644), 0);
  // ZipOneFile runs as another user inside the folder. Its false result compares as 0.
  EXPECT_EQ(commontest::RunUnprivileged(dir.path(), [] { return ZipOneFile("d.zip", "a.dmp"); }),
            0);
  // Write permission comes back before the checks, so the temporary folder can still be cleaned up
  // even if a check fails.
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  EXPECT_FALSE(fs::exists(dir / "d.zip"));
}

TEST(FaultpostZip, OnlyTheProgramsOwnDumpIsTakenForUpload) {
  ProgramFolder folder;
  TempDir elsewhere;
  std::string other = Canonical(elsewhere);
  ASSERT_TRUE(WriteFile(other + "/Castora.dmp", "x"));
  fs::create_directory(folder.path + "/Dir.dmp");
  ASSERT_TRUE(WriteFile(folder.path + "/Castora", "x"));
  // A link inside the program folder that points at a dump outside it.
  fs::create_symlink(other + "/Castora.dmp", folder.path + "/Link.dmp");
  struct Case {
    std::string path, exeName;
    bool taken;
  };
  // Only a regular file named after the program, inside the program folder, with an absolute path,
  // is taken. A path that climbs out and back in through "/../" still counts as inside.
  const Case kCases[] = {
      {folder.dump, "Castora", true},
      {"Castora.dmp", "Castora", false},             // relative
      {folder.path + "/Dir.dmp", "Dir", false},      // a folder
      {folder.path + "/Castora", "Castora", false},  // no "." in the name
      {folder.path + "/Castora.dmp/", "Castora", false},
      {folder.dump, "Other", false},               // not the program's name
      {other + "/Castora.dmp", "Castora", false},  // outside the program's folder
      {folder.path + "/../" + fs::path(folder.path).filename().string() + "/Castora.dmp", "Castora",
       true},
      {folder.path + "/Link.dmp", "Link", false},  // a link to a file elsewhere
      {folder.path + "/missing.dmp", "missing", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsUploadableDump(c.path, folder.path, c.exeName), c.taken);
  }
}

TEST(FaultpostUpload, ReportErrorLogAndZipReachTheServerThenTheDumpGoes) {
  CurlReady();
  DevServer server;
  ASSERT_EQ(server.Start(), "");
  ProgramFolder folder;
  UploadJob job = JobFor(folder, server);
  UploadOutcome outcome = UploadThreadProc(job, SettingsFor(server));

  // One collect try and one error-log try mean each service answered on the first attempt.
  EXPECT_EQ(outcome.collectTries, 1);
  EXPECT_EQ(server.CrashReports(), std::vector<std::string>{job.report});
  EXPECT_EQ(outcome.errorLogTries, 1);
  ASSERT_EQ(server.ErrorLogs().size(), 1u);
  EXPECT_EQ(server.ErrorLogs()[0],
            ErrorLogParameter("", job.description, "Castora", "", "2.0.0.6"));
  EXPECT_EQ(ParseJson(server.ErrorLogs()[0])["description"].asString(), "第一行\n第二行");

  ASSERT_EQ(server.DumpUploads().size(), 1u);
  DevServer::UploadedFile file = server.DumpUploads()[0];
  // The name has an empty station and an empty uin. Date parts take one or two digits each,
  // matching the unpadded form ZipName writes.
  EXPECT_TRUE(
      testsupport::Regex(R"(Castora_v2\.0\.0\.6__\d{4}(-\d{1,2}){5}-\.zip)").Matches(file.fileName))
      << file.fileName;
  EXPECT_EQ(file.contentType, "application/zip");
  std::vector<ZipEntry> entries = ReadZip(file.bytes);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Castora.dmp");
  EXPECT_EQ(entries[0].bytes, folder.bytes);
  EXPECT_EQ(outcome.uploadStatus, 200);
  EXPECT_TRUE(outcome.dumpDeleted);
  // After a 200 from the upload service, the dump, the report and the ZIP are all removed.
  EXPECT_TRUE(FilesIn(folder.path).empty()) << "dump, report and ZIP are gone";

  std::vector<DevServer::Request> requests = server.Requests();
  // Three requests in order: the JSON report to collect, the error log with its parameter in the
  // target, and the dump upload. Each phase sends its own User-Agent.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(requests[0].headers["User-Agent"],
            "Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)");
  // Percent-encoded as a whole: no space, quote or line break travels raw.
  EXPECT_EQ(requests[1].target.find_first_of(" \"\n{"), std::string::npos) << requests[1].target;
  EXPECT_EQ(requests[2].headers["User-Agent"], "Plimo User Agent v1.0");
}

// A version from the command line that climbs out of the dump's folder (through a folder named as
// the ZIP begins): the ZIP is still made beside the dump, under a plain name, and nothing appears
// elsewhere.
TEST(FaultpostUpload, TheZipStaysBesideTheDumpWhateverTheVersionSays) {
  CurlReady();
  DevServer server;
  ASSERT_EQ(server.Start(), "");
  TempDir outer;
  const std::string root = Canonical(outer);
  // A decoy folder named as the ZIP name begins. A name built from the raw version would climb out
  // through it, and the checks below see that nothing landed there or above.
  ASSERT_TRUE(fs::create_directories(root + "/program/Castora_v"));
  const std::string program = root + "/program";
  ASSERT_TRUE(WriteFile(program + "/Castora.dmp", DumpBytes()));
  UploadJob job;
  job.report = "{}\n";
  job.DumpFilePath = program + "/Castora.dmp";
  job.ExeName = "Castora";
  // Only '.' and letters survive from this version, so the name carries "....escaped".
  job.ToolVersion = "/../../escaped";
  job.programDir = program;
  UploadOutcome outcome = UploadThreadProc(job, SettingsFor(server));

  ASSERT_EQ(server.DumpUploads().size(), 1u);
  const std::string name = server.DumpUploads()[0].fileName;
  EXPECT_TRUE(
      testsupport::Regex(R"(Castora_v\.\.\.\.escaped__\d{4}(-\d{1,2}){5}-\.zip)").Matches(name))
      << name;
  EXPECT_TRUE(outcome.dumpDeleted);
  EXPECT_EQ(FilesIn(root), std::vector<std::string>{"program"});
  EXPECT_EQ(FilesIn(program), std::vector<std::string>{"Castora_v"});
  EXPECT_TRUE(fs::is_empty(program + "/Castora_v"));
}

TEST(FaultpostUpload, RetriesAndFailures) {
  CurlReady();
  using Reply = DevServer::CrashReply;
  using Service = DevServer::CrashService;
  // collectTries and errorLogTries are the attempts the outcome reports. dumpKept says whether the
  // dump and report must still be in the folder. descriptions lists the description each error-log
  // request carried, in order.
  struct Case {
    const char* name;
    std::function<void(DevServer&, UploadJob&, UploadSettings&)> arrange;
    int collectTries, errorLogTries;
    bool dumpKept;
    std::vector<std::string> descriptions;  // of the error-log requests the server saw
  };
  const std::string kWith = "第一行\n第二行";
  // Collect is tried up to six times. An empty error-log reply is retried up to four times, the
  // last try without the description. An unreachable error-log service gets one try and records
  // nothing. A failed upload keeps both files.
  const Case kCases[] = {
      {"collect refuses connections: six tries, then the error log",
       [](DevServer&, UploadJob&, UploadSettings& s) { s.collectUrl = ClosedPortUrl("/c"); },
       6,
       1,
       false,
       {kWith}},
      {"collect answers 500 then 200: two tries",
       [](DevServer& d, UploadJob&, UploadSettings&) {
         // Only the first collect reply is scripted as 500. The next gets the server's normal
         // answer, so there are two tries.
         d.ScriptCrashReplies(Service::kCollect, {Reply{500, "", false}});
       },
       2,
       1,
       false,
       {kWith}},
      {"three empty error-log replies: the fourth goes without the description",
       [](DevServer& d, UploadJob&, UploadSettings&) {
         d.ScriptCrashReplies(Service::kErrorLog, {Reply{200, "", false}, Reply{200, "", false},
                                                   Reply{200, "", false}});
       },
       1,
       4,
       false,
       {kWith, kWith, kWith, ""}},
      {"error log unreachable: one try",
       [](DevServer&, UploadJob& j, UploadSettings&) { j.UploadUrl = ClosedPortUrl("/e"); },
       1,
       1,
       false,
       {}},
      {"upload answered 500: the dump stays",
       [](DevServer& d, UploadJob&, UploadSettings&) {
         d.ScriptCrashReplies(Service::kDumpUpload, {Reply{500, "", false}});
       },
       1,
       1,
       true,
       {kWith}},
      {"dump-receiving service down: the dump stays",
       [](DevServer&, UploadJob&, UploadSettings& s) { s.dumpUploadUrl = ClosedPortUrl("/u"); },
       1,
       1,
       true,
       {kWith}},
      {"a stalled collect service costs its time limit, no more",
       [](DevServer& d, UploadJob&, UploadSettings& s) {
         // With a 300 ms request limit, six stalled replies (as the case name says) cost six
         // tries, each cut off by the limit.
         s.requestTimeoutMs = 300;
         d.ScriptCrashReplies(Service::kCollect, std::vector<Reply>(6, Reply{200, "", true}));
       },
       6,
       1,
       false,
       {kWith}},
  };
  // Every case gets a fresh server and program folder, so scripted replies and recorded requests
  // do not carry over between cases.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DevServer server;
    ASSERT_EQ(server.Start(), "");
    ProgramFolder folder;
    UploadJob job = JobFor(folder, server);
    UploadSettings settings = SettingsFor(server);
    c.arrange(server, job, settings);
    UploadOutcome outcome = UploadThreadProc(job, settings);
    EXPECT_EQ(outcome.collectTries, c.collectTries);
    EXPECT_EQ(outcome.errorLogTries, c.errorLogTries);
    std::vector<std::string> descriptions;
    for (const std::string& log : server.ErrorLogs()) {
      descriptions.push_back(ParseJson(log)["description"].asString());
    }
    EXPECT_EQ(descriptions, c.descriptions);
    const std::vector<std::string> kKept = {"Castora.dmp", "Castora.rpt"};
    // A kept dump means the dump and its report file both remain. Otherwise the folder must be
    // empty.
    EXPECT_EQ(FilesIn(folder.path), c.dumpKept ? kKept : std::vector<std::string>());
    server.Stop();
  }
}

TEST(FaultpostUpload, AZipThatCannotBeWrittenKeepsTheDump) {
  ProgramFolder folder;
  // Read-only for its owner too: the check holds whether the tests run as root or not.
  ASSERT_EQ(chmod(folder.dir.path().c_str(), 0555), 0);
  ASSERT_EQ(chmod(folder.dump.c_str(), 0644), 0);
  UploadJob job;
  job.DumpFilePath = folder.dump;
  job.ExeName = "Castora";
  job.programDir = folder.path;
  // With no collect URL and no error-log URL, the ZIP step is the only phase that can run.
  UploadSettings settings;  // no report and no error log: only the ZIP is tried
  settings.dumpUploadUrl = ClosedPortUrl("/u");
  // The check needs the folder's full path, which the other user can only use when every folder
  // above it lets that user through.
  constexpr int kDumpOutOfReach = 2;
  int result = commontest::RunUnprivileged(folder.path, [&] {
    if (!IsUploadableDump(job.DumpFilePath, job.programDir, job.ExeName)) return kDumpOutOfReach;
    return UploadThreadProc(job, settings).zipped ? 1 : 0;
  });
  // Write permission is restored before any skip or check, so the temporary folder can be removed.
  ASSERT_EQ(chmod(folder.dir.path().c_str(), 0700), 0);
  if (result == kDumpOutOfReach) GTEST_SKIP() << "a folder above " << folder.path << " is private";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(FilesIn(folder.path), (std::vector<std::string>{"Castora.dmp", "Castora.rpt"}));
}

// Records what the dialog's callback received: how often it ran, its send flag and the description
// it got.
struct Dismissal {
  int calls = 0;
  bool send = false;
  std::string description;
};

TEST(FaultpostDialog, StartsAsTheFormSaysAndLooksRight) {
  App();
  CFaultpostDlg dialog([](bool, const std::string&) {});
  dialog.ShowTopmost();
  EXPECT_EQ(dialog.windowTitle().toStdString(), "系统提示");
  // The dialog opens with a fixed size of 370 x 367, stays on top, has both report boxes ticked
  // and has restart ticked off and disabled.
  EXPECT_EQ(dialog.size(), QSize(370, 367));
  EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(dialog.findChild<QCheckBox*>("sendReport")->isChecked());
  EXPECT_TRUE(dialog.findChild<QCheckBox*>("help")->isChecked());
  QCheckBox* restart = dialog.findChild<QCheckBox*>("restart");
  EXPECT_FALSE(restart->isChecked());
  EXPECT_FALSE(restart->isEnabled());
  EXPECT_TRUE(dialog.findChild<QLabel*>("apology")->text().startsWith(
      QString::fromUtf8("程序遇到未知错误需要重新启动")));
  dialog.findChild<QPlainTextEdit*>("description")
      ->setPlainText(QString::fromUtf8("推流时切换摄像头后程序退出。\n第二次也一样。"));
  SaveScreenshot(dialog, "faultpost-dialog.png");
  dialog.reject();
}

TEST(FaultpostDialog, EveryDismissalStartsTheUploadOnceAndOnlyOkWithConsentSends) {
  App();
  struct Case {
    const char* name;
    std::function<void(CFaultpostDlg&)> act;
    bool send;
  };
  // Builds a case action that clicks the push button with that object name.
  auto click = [](const char* button) {
    return [button](CFaultpostDlg& d) {
      QTest::mouseClick(d.findChild<QPushButton*>(button), Qt::LeftButton);
    };
  };
  // Send is true only for OK with sendReport ticked. The help box has no say in it. "OK twice"
  // checks that a later accept or reject does not run the callback again.
  const Case kCases[] = {
      {"OK", click("ok"), true},
      {"Cancel", click("cancel"), false},
      {"Escape", [](CFaultpostDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false},
      {"close box", [](CFaultpostDlg& d) { d.close(); }, false},
      {"OK with send report cleared",
       [click](CFaultpostDlg& d) {
         d.findChild<QCheckBox*>("sendReport")->setChecked(false);
         click("ok")(d);
       },
       false},
      {"OK with every box cleared",
       [click](CFaultpostDlg& d) {
         d.findChild<QCheckBox*>("sendReport")->setChecked(false);
         d.findChild<QCheckBox*>("help")->setChecked(false);
         click("ok")(d);
       },
       false},
      {"OK with only the help box cleared",
       [click](CFaultpostDlg& d) {
         d.findChild<QCheckBox*>("help")->setChecked(false);
         click("ok")(d);
       },
       true},
      {"OK twice",
       [click](CFaultpostDlg& d) {
         click("ok")(d);
         d.accept();
         d.reject();
       },
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Dismissal seen;
    CFaultpostDlg dialog([&seen](bool send, const std::string& description) {
      ++seen.calls;
      seen.send = send;
      seen.description = description;
    });
    dialog.ShowTopmost();
    dialog.findChild<QPlainTextEdit*>("description")->setPlainText("a&b=c d\n中");
    c.act(dialog);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.send, c.send);
    // The description arrives stripped the same way as StripUrlChars: "a&b=c d\n中" becomes
    // "abcd\n中".
    EXPECT_EQ(seen.description, "abcd\n中");
    EXPECT_FALSE(dialog.isVisible());
  }
}

// The uploader's command line as a crashing program passes it. Element 3 is the error-log URL and
// element 9 the parameter JSON, which the end-to-end test passes on. The folder is pasted into
// JSON unescaped, so it holds no quotes or backslashes.
std::vector<std::string> CrashArgs(const std::string& folder, const std::string& errorLogUrl) {
  std::string params = R"({"UploadUrl":")" + errorLogUrl + R"(","DumpFilePath":")" + folder +
                       R"(/Castora.dmp","Account":"demo","VornId":"402","ExeName":"Castora",)"
                       R"("ToolVersion":"2.0.0.6","OutResolution":"640x480"})";
  return {"-f", folder + "/Castora.dmp",
          "-u", errorLogUrl,
          "-t", folder + "/Castora",
          "-v", "2.0.0.6",
          "-a", params,
          "-p", "4242"};
}

TEST(FaultpostApp, ReportsAgainstTheDevelopmentServerOnlyWhenThePresenterAgrees) {
  App();
  struct Case {
    const char* button;
    bool sent;
  };
  for (Case c : {Case{"ok", true}, Case{"cancel", false}}) {
    SCOPED_TRACE(c.button);
    DevServer server;
    ASSERT_EQ(server.Start(), "");
    ProgramFolder folder;
    ASSERT_TRUE(WriteFile(folder.path + "/DUMP.ini", kDumpIni));
    UploadSettings settings = SettingsFor(server);
    CFaultpostApp app(folder.path,
                      [&](const UploadJob& job) { return UploadThreadProc(job, settings); });
    // The timestamp handed in is what the report carries as DumpTimestamp.
    ASSERT_TRUE(app.InitInstance(CrashArgs(folder.path, server.ErrorLogUrl()), 1594047849));
    CFaultpostDlg* dialog = app.dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    dialog->findChild<QPlainTextEdit*>("description")
        ->setPlainText(QString::fromUtf8("推流时 切换摄像头后\n程序退出"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(c.button), Qt::LeftButton);
    EXPECT_EQ(app.sent(), c.sent);
    if (!c.sent) {
      // After Cancel, no request reaches the server, and the dump, the report and DUMP.ini all
      // stay.
      EXPECT_TRUE(server.Requests().empty());
      EXPECT_EQ(FilesIn(folder.path),
                (std::vector<std::string>{"Castora.dmp", "Castora.rpt", "DUMP.ini"}));
      continue;
    }
    EXPECT_EQ(server.CrashReports(),
              std::vector<std::string>{
                  "{\n   \"ADUin\" : \"402\",\n   \"Account\" : \"77\",\n"
                  "   \"DumpStatus\" : \"OnPub\",\n   \"DumpTimestamp\" : 1594047849,\n"
                  "   \"OutResolution\" : \"1280x720\",\n   \"ToolVersion\" : \"2.0.0.6\"\n}\n"});
    ASSERT_EQ(server.ErrorLogs().size(), 1u);
    Json::Value log = ParseJson(server.ErrorLogs()[0]);
    // The space typed into the description is stripped before it is sent.
    EXPECT_EQ(log["description"].asString(), "推流时切换摄像头后\n程序退出");
    EXPECT_EQ(log["errmodule"].asString(), "Castora");
    ASSERT_EQ(server.DumpUploads().size(), 1u);
    EXPECT_EQ(ReadZip(server.DumpUploads()[0].bytes).at(0).bytes, folder.bytes);
    EXPECT_EQ(FilesIn(folder.path), std::vector<std::string>{"DUMP.ini"});
  }

  // Without usable crash parameters there is no window.
  CFaultpostApp refused("/nonexistent", nullptr);
  EXPECT_FALSE(refused.InitInstance({"-f", "/x.dmp"}, 0));
  EXPECT_EQ(refused.dialog(), nullptr);
}

// Answers the uploader's dialog that the crash of victim brought up on x's display with Enter,
// waits for both processes to end, and checks that the development server got the report, the
// error log and the dump, which is then gone from folder.
void ExpectDialogAnsweredAndDumpUploaded(testsupport::XvfbServer& x, DevServer& server,
                                         const std::string& folder, pid_t victim) {
  std::string window;
  // Polls xdotool every 100 ms for up to 30 s until a visible window of class Faultpost exists.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        window = x.Run({"xdotool", "search", "--onlyvisible", "--class", "Faultpost"});
        return !window.empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << "the uploader's dialog never showed";
  // Only the first window id is kept, in case the search lists more than one.
  window = window.substr(0, window.find('\n'));
  // No window manager runs on this Xvfb, so the window gets focus explicitly, and --sync waits for
  // it, before Return is sent.
  x.Run({"xdotool", "windowfocus", "--sync", window});
  x.Run({"xdotool", "key", "Return"});

  // The Xvfb process is left out. The uploader is started by the victim, not the test; the
  // AdoptOrphans call made before spawning is what lets both be reaped here.
  auto statuses = testsupport::ReapChildren(std::chrono::seconds(60), {x.pid()});
  ASSERT_EQ(statuses.size(), 2u) << "the program and its uploader";
  // The program must have died of SIGSEGV, while the uploader exits with status 0.
  EXPECT_TRUE(WIFSIGNALED(statuses[victim]) && WTERMSIG(statuses[victim]) == SIGSEGV);
  for (const auto& [pid, status] : statuses) {
    if (pid != victim) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  EXPECT_EQ(server.CrashReports().size(), 1u);
  ASSERT_EQ(server.ErrorLogs().size(), 1u);
  EXPECT_EQ(ParseJson(server.ErrorLogs()[0])["errmodule"].asString(), "Castora");
  ASSERT_EQ(server.DumpUploads().size(), 1u);
  std::vector<ZipEntry> entries = ReadZip(server.DumpUploads()[0].bytes);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Castora.dmp");
  // The dump came from the crash handler, so only its "MDMP" start is known and checked.
  EXPECT_EQ(entries[0].bytes.substr(0, 4), "MDMP");
  EXPECT_FALSE(fs::exists(folder + "/Castora.dmp"));
}

// The whole chain: a program crashes, its crash handler starts the real uploader beside it with
// the display in its environment, the presenter presses Enter, and the development server gets
// the report, the error log and the dump, which is then gone.
TEST(FaultpostEndToEnd, ACrashedProgramsDumpReachesTheServer) {
  testsupport::XvfbServer x;
  ASSERT_TRUE(x.Start(1024, 768));
  DevServer server;
  ASSERT_EQ(server.Start(), "");
  TempDir dir;
  std::string folder = Canonical(dir);
  // Copied as "Castora" so the program's name matches the ExeName in the crash parameters, and the
  // dump path lies in its folder.
  fs::copy_file(CRASH_VICTIM, folder + "/Castora");
  fs::copy_file(FAULTPOST, folder + "/Faultpost");
  ASSERT_TRUE(WriteFile(folder + "/DUMP.ini", kDumpIni));
  // HtmlURL.ini gives the uploader its collect and dump-upload addresses. The error-log address
  // comes in the crash parameters.
  ASSERT_TRUE(
      WriteFile(folder + "/HtmlURL.ini", "[PARAMS]\nDUMP_COLLECT_URL=" + server.CollectUrl() +
                                             "\nDUMP_UPLOAD_URL=" + server.DumpUploadUrl() + "\n"));
  std::vector<std::string> crash = CrashArgs(folder, server.ErrorLogUrl());
  testsupport::AdoptOrphans();
  // null-write is the argument that makes the program crash. QtEnv puts this display into the
  // environment that the program and the uploader it starts inherit.
  pid_t victim =
      testsupport::Spawn({folder + "/Castora", "null-write", "--reporter", folder + "/Faultpost",
                          "--url", crash[3], "--params", crash[9]},
                         x.QtEnv());
  ASSERT_GT(victim, 0);
  ExpectDialogAnsweredAndDumpUploaded(x, server, folder, victim);
}

// The same chain with Castora itself: a test build of the program, in a folder laid out as
// installed, crashes once started; its own crash handler, set up from HtmlURL.ini, starts
// Faultpost. Sanitized builds have no such Castora: their runtime checks the dump writer's reads
// of the crashed stack and takes the crash signals.
TEST(FaultpostEndToEnd, CastoraCrashedAfterStartUpHasItsDumpUploaded) {
#ifndef CASTORA_CRASH_TEST_BUILD
  // Sanitized builds define no crash test build, so there is nothing to run.
  GTEST_SKIP() << "no crashing test build of Castora in sanitized builds";
#else
  testsupport::XvfbServer x;
  ASSERT_TRUE(x.Start(1024, 768));
  DevServer server;
  ASSERT_EQ(server.Start(), "");
  TempDir dir;
  std::string folder = Canonical(dir);
  fs::copy_file(CASTORA_CRASH_TEST_BUILD, folder + "/Castora");
  fs::copy_file(FAULTPOST, folder + "/Faultpost");
  // The skin folder goes in so the folder is laid out as an installed Castora.
  fs::copy(CASTORA_SKIN_DIR, folder + "/zel_skin", fs::copy_options::recursive);
  // Here HtmlURL.ini also holds DUMP_URL, because Castora's own crash handler takes the error-log
  // address from the file, not from a test's command line.
  ASSERT_TRUE(WriteFile(folder + "/HtmlURL.ini", "[PARAMS]\nDUMP_URL=" + server.ErrorLogUrl() +
                                                     "\nDUMP_COLLECT_URL=" + server.CollectUrl() +
                                                     "\nDUMP_UPLOAD_URL=" + server.DumpUploadUrl() +
                                                     "\n"));
  testsupport::AdoptOrphans();
  // XDG_CONFIG_HOME points at the temporary folder, so the program's per-user configuration is
  // looked up there rather than in the real home folder.
  pid_t castora = testsupport::Spawn({folder + "/Castora", "--crash-after-start"},
                                     x.QtEnv({{"XDG_CONFIG_HOME", folder}}));
  ASSERT_GT(castora, 0);
  ExpectDialogAnsweredAndDumpUploaded(x, server, folder, castora);
#endif
}

}  // namespace
