// The update check against the development server's update service: the request, the offer, the
// updater started (a stand-in built as zelUpdate beside this test) with its exact command line and
// reaped, and every reply that must start nothing. The check runs headless (boxes answered by the
// test, the handling inline on the task thread) except in the last test, which runs it through the
// skin toolkit's UI thread and message boxes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QTest>

#include <future>
#include <mutex>

#include "app/UpdateCheck.h"
#include "app/skin/Dialogs.h"
#include "app/skin/Window.h"
#include "common/FileUtil.h"
#include "common/TextConvert.h"
#include "platform/log/PlatformLog.h"
#include "platform/process/ProcessLauncher.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"

namespace {

using namespace std::chrono_literals;
using Result = CUpdateCheck::Result;

constexpr auto kDeadline = 20s;
const std::wstring kOffer = L"检测到新版本,是否更新？";
const std::wstring kUpToDate = L"当前系统为最新版本!";
const std::wstring kFailedCheck = L"检查更新失败,请检查网络后重试！";

// A version no build will reach.
constexpr const char* kNewer = "99.0.0.0";
constexpr const char* kPackage = "https://downloads.castora.invalid/castora/setup.exe";

struct Box {
  std::wstring text;
  std::wstring caption;
  UINT type;
  bool operator==(const Box&) const = default;
};

std::string UpdateConfig(const std::string& block) { return R"({"update":)" + block + "}"; }

std::string Offering(const std::string& ver, const std::string& url) {
  return UpdateConfig(R"({"ver":")" + ver + R"(","url":")" + url + R"("})");
}

TEST(UpdateCheckVersions, CompareTheirFourNumbersOneByOne) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } const kCases[] = {
      {"1.0.0.1", "1.0.0.1", 0},
      {"1.0.0.1", "1.0.0.2", -1},
      {"2.0.1.0", "2.0.0.9", 1},
      // Joined into one number, 2.0.10.0 (20100) would pass for newer than 2.1.0.0 (2100).
      {"2.1.0.0", "2.0.10.0", 1},
      {"2.0.10.0", "2.1.0.0", -1},
      {"1.0.0.1", "", 1},
      {"1.0.0.1", "abc", 1},
      {"0.0.0.0", "abc", 0},
      {"2.1", "2.1.0.0", 0},
      {"1.0.0.9", "1.0.0.10", -1},
      {"1.0.0.1", "1.0.0.1.1", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CUpdateCheck::CompareVersions(c.a, c.b), c.want);
  }
}

TEST(UpdateCheckFileNames, AreTheLastSegmentOfAnHttpsPathAndPlain) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } const kCases[] = {
      {"https://dl.invalid/castora/setup.exe", "setup.exe"},
      {"https://dl.invalid/castora/setup.exe/", "setup.exe"},
      {"HTTPS://dl.invalid/Castora_2.0-1.run", "Castora_2.0-1.run"},
      // The query is not part of the name.
      {"https://dl.invalid/get?file=setup.exe", "get"},
      {"https://dl.invalid/castora/setup.exe?x=1#top", "setup.exe"},
      {"https://dl.invalid/", std::nullopt},
      {"https://dl.invalid", std::nullopt},
      // Traversal, escapes and characters outside the plain set.
      {"https://dl.invalid/a/..", std::nullopt},
      {"https://dl.invalid/a/.", std::nullopt},
      {"https://dl.invalid/%2e%2e", std::nullopt},
      {"https://dl.invalid/a%2Fb", std::nullopt},
      {"https://dl.invalid/set%20up.exe", std::nullopt},
      {"https://dl.invalid/c:setup.exe", std::nullopt},
      {"https://dl.invalid/a\\setup.exe", std::nullopt},
      {"https://dl.invalid/set\"up.exe", std::nullopt},
      {"https://dl.invalid/安装.exe", std::nullopt},
      {"https://dl.invalid/" + std::string(100, 'a'), std::string(100, 'a')},
      {"https://dl.invalid/" + std::string(101, 'a'), std::nullopt},
      // Only a download over TLS from a named host is handed on.
      {"http://dl.invalid/setup.exe", std::nullopt},
      {"file:///tmp/setup.exe", std::nullopt},
      {"setup.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CUpdateCheck::DownloadFileName(c.url), c.want);
  }
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server_.Start(), ""); }

  // Boxes are answered by the test and the reply handled on the task thread.
  CUpdateCheck::Services Headless() {
    CUpdateCheck::Services services;
    services.updateUrl = server_.UpdateUrl();
    services.tempRoot = temp_.path();
    services.runOnUi = [](std::function<void()> fn) {
      fn();
      return true;
    };
    services.messageBox = [this](const std::wstring& text, const std::wstring& caption, UINT type) {
      std::lock_guard lock(mutex_);
      boxes_.push_back({text, caption, type});
      return answer_;
    };
    services.launch = [this](const std::string& path, const std::vector<std::string>& args,
                             std::string& error) {
      const pid_t pid = platform::LaunchDetached(path, args, error);
      std::lock_guard lock(mutex_);
      launches_.push_back({path, args, pid});
      return pid > 0;
    };
    return services;
  }

  static Result Await(pplx::task<Result> check) {
    auto done = std::make_shared<std::promise<Result>>();
    check.then([done](Result r) { done->set_value(r); });
    auto result = done->get_future();
    if (result.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the check did not end";
      return Result::kAbandoned;
    }
    return result.get();
  }

  Result Check(bool automatic, CUpdateCheck::Services services) {
    return Await(CUpdateCheck(0, std::move(services)).CheckForUpdate(automatic));
  }
  Result Check(bool automatic) { return Check(automatic, Headless()); }

  struct Launch {
    std::string path;
    std::vector<std::string> args;
    pid_t pid;
  };

  DevServer server_;
  testsupport::TempDir temp_;
  std::mutex mutex_;
  UINT answer_ = skin::IDYES;
  std::vector<Box> boxes_;
  std::vector<Launch> launches_;
};

TEST_F(UpdateCheckTest, ANewerVersionWithYesStartsTheUpdaterWithItsCommandLine) {
  ASSERT_EQ(server_.Configure(Offering(kNewer, kPackage)), "");
  ASSERT_EQ(Check(true), Result::kStarted);

  const std::vector<DevServer::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            std::string(DevServer::kUpdatePath) + "?tag=base&ver=" + GetExeVersion());
  EXPECT_EQ(boxes_,
            (std::vector<Box>{{kOffer, L"软件更新", skin::MB_YESNO | skin::MB_ICONINFORMATION}}));

  ASSERT_EQ(launches_.size(), 1u);
  const Launch& launch = launches_[0];
  EXPECT_EQ(launch.path, WideToUtf8(GetExeDir()) + "/zelUpdate");
  ASSERT_EQ(launch.args.size(), 6u);
  const std::string file = launch.args[5];
  EXPECT_EQ(launch.args,
            (std::vector<std::string>{"-u", kPackage, "-p", std::to_string(getpid()), "-f", file}));
  // The download goes into a folder of its own that only this user can enter.
  testsupport::Regex privateFile(temp_.path() + "/castora-update-[A-Za-z0-9]{6}/setup\\.exe");
  EXPECT_TRUE(privateFile.Matches(file)) << file;
  const std::string folder = file.substr(0, file.rfind('/'));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The updater itself got exactly that command line and none of the test's open descriptors.
  const std::string record = folder + "/updater-argv.txt";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return access(record.c_str(), F_OK) == 0; }, kDeadline));
  std::istringstream lines(testsupport::ReadFile(record));
  std::vector<std::string> received;
  for (std::string line; std::getline(lines, line);) received.push_back(line);
  ASSERT_EQ(received.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(received.begin(), received.begin() + 6), launch.args);
  std::istringstream fds(received[6]);
  std::string word;
  fds >> word;
  EXPECT_EQ(word, "fds");
  for (int fd; fds >> fd;) EXPECT_LE(fd, 2) << received[6];

  // Reaped once it ended: no zombie stays behind.
  const std::string proc = "/proc/" + std::to_string(launch.pid);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return access(proc.c_str(), F_OK) != 0; }, kDeadline));
}

TEST_F(UpdateCheckTest, RepliesThatStartNothing) {
  const std::string own = GetExeVersion();
  const Box upToDate{kUpToDate, L"系统提醒", skin::MB_OK};
  const Box offer{kOffer, L"软件更新", skin::MB_YESNO | skin::MB_ICONINFORMATION};
  // The presenter's own check ends in a box either way; the automatic one fails silently.
  const Box failed{kFailedCheck, L"系统提醒", skin::MB_OK | skin::MB_ICONWARNING};
  struct Case {
    const char* name;
    std::string config;  // empty: the service is down
    bool automatic;
    UINT answer;
    Result want;
    std::vector<Box> boxes;
  } const kCases[] = {
      {"newer, answered no",
       Offering(kNewer, kPackage),
       false,
       skin::IDNO,
       Result::kDeclined,
       {offer}},
      {"equal, manual", Offering(own, kPackage), false, skin::IDYES, Result::kUpToDate, {upToDate}},
      {"equal, automatic", Offering(own, kPackage), true, skin::IDYES, Result::kUpToDate, {}},
      // Read as one number, 0.9.9.99 (9999) would count as newer than 1.0.0.1 (1001).
      {"older", Offering("0.9.9.99", kPackage), false, skin::IDYES, Result::kUpToDate, {upToDate}},
      {"no number", Offering("abc", kPackage), false, skin::IDYES, Result::kUpToDate, {upToDate}},
      {"no version",
       UpdateConfig(R"({"ver":"","url":"x"})"),
       true,
       skin::IDYES,
       Result::kUpToDate,
       {}},
      {"newer, no address", Offering(kNewer, ""), false, skin::IDYES, Result::kNotStarted, {}},
      {"newer, plain http",
       Offering(kNewer, "http://downloads.castora.invalid/setup.exe"),
       false,
       skin::IDYES,
       Result::kNotStarted,
       {}},
      {"newer, traversal",
       Offering(kNewer, "https://downloads.castora.invalid/a/.."),
       false,
       skin::IDYES,
       Result::kNotStarted,
       {}},
      {"HTTP 500",
       UpdateConfig(R"({"fault":{"status":500}})"),
       false,
       skin::IDYES,
       Result::kFailed,
       {failed}},
      {"not JSON",
       UpdateConfig(R"({"fault":{"contentType":"text/html","body":"<html>"}})"),
       false,
       skin::IDYES,
       Result::kFailed,
       {failed}},
      {"ver a number",
       UpdateConfig(R"({"fault":{"contentType":"application/json","body":"{\"ver\":5}"}})"),
       false,
       skin::IDYES,
       Result::kFailed,
       {failed}},
      {"url not text",
       UpdateConfig(
           R"({"fault":{"contentType":"application/json","body":"{\"ver\":\"99.0\",\"url\":[]}"}})"),
       false,
       skin::IDYES,
       Result::kFailed,
       {failed}},
      {"not an object",
       UpdateConfig(R"({"fault":{"contentType":"application/json","body":"[\"99.0.0.0\"]"}})"),
       false,
       skin::IDYES,
       Result::kFailed,
       {failed}},
      {"service down", "", false, skin::IDYES, Result::kFailed, {failed}},
      {"service down, automatic", "", true, skin::IDYES, Result::kFailed, {}},
      {"HTTP 500, automatic",
       UpdateConfig(R"({"fault":{"status":500}})"),
       true,
       skin::IDYES,
       Result::kFailed,
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    answer_ = c.answer;
    CUpdateCheck::Services services = Headless();
    if (c.config.empty()) {
      services.updateUrl =
          "http://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()) + DevServer::kUpdatePath;
    } else {
      ASSERT_EQ(server_.Configure(c.config), "");
    }
    EXPECT_EQ(Check(c.automatic, services), c.want);
    EXPECT_EQ(boxes_, c.boxes);
  }
  EXPECT_TRUE(launches_.empty());
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

TEST_F(UpdateCheckTest, AnUpdaterMissingOrUnableToStartIsNamedInABox) {
  ASSERT_EQ(server_.Configure(Offering(kNewer, kPackage)), "");
  const std::string programDir = temp_.path() + "/program";
  ASSERT_EQ(mkdir(programDir.c_str(), 0700), 0);
  const std::string updater = programDir + "/zelUpdate";
  CUpdateCheck::Services services = Headless();
  services.programDir = programDir;
  services.tempRoot = temp_.path() + "/tmp";
  ASSERT_EQ(mkdir(services.tempRoot.c_str(), 0700), 0);

  // Missing: said before the presenter is asked.
  EXPECT_EQ(Check(true, services), Result::kNotStarted);
  EXPECT_EQ(boxes_, (std::vector<Box>{{L"检测到新版本,但找不到更新程序：" + Utf8ToWide(updater),
                                       L"软件更新", skin::MB_OK | skin::MB_ICONWARNING}}));
  EXPECT_TRUE(launches_.empty());

  // Executable but no program: the start fails after the "yes", says why, and the private folder
  // made for the download goes again.
  boxes_.clear();
  ASSERT_TRUE(testsupport::WriteFile(updater, "not a program\n"));
  ASSERT_EQ(chmod(updater.c_str(), 0700), 0);
  EXPECT_EQ(Check(true, services), Result::kNotStarted);
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[0].text, kOffer);
  EXPECT_EQ(boxes_[1].text.rfind(L"更新程序无法启动：" + Utf8ToWide(updater) + L": ", 0), 0u)
      << WideToUtf8(boxes_[1].text);
  EXPECT_EQ(boxes_[1].type, skin::MB_OK | skin::MB_ICONERROR);
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].pid, -1);
  EXPECT_TRUE(std::filesystem::is_empty(services.tempRoot));
}

// The platform log's lines, kept while a test installs KeepLogLine.
std::mutex g_logMutex;
std::vector<std::string> g_logLines;
void KeepLogLine(platform::LogLevel, const char*, int, const char* method,
                 const std::string& message) {
  std::lock_guard lock(g_logMutex);
  g_logLines.push_back(std::string(method) + ": " + message);
}

// What the check logs of a download address never holds its query or user information, where
// tokens and passwords travel.
TEST_F(UpdateCheckTest, TheLogKeepsNoTokenOfTheDownloadAddress) {
  struct Case {
    std::string url;
    Result want;
    std::string line;
  } const kCases[] = {
      {"https://user:s3cret@downloads.castora.invalid/setup.exe?token=s3cret#s3cret",
       Result::kStarted,
       "CUpdateCheck::LaunchUpdater: updater started for "
       "https://downloads.castora.invalid/setup.exe"},
      {"http://downloads.castora.invalid/setup.exe?token=s3cret", Result::kNotStarted,
       "CUpdateCheck::LaunchUpdater: download address refused: "
       "http://downloads.castora.invalid/setup.exe"},
  };
  platform::SetLogSink(&KeepLogLine);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    ASSERT_EQ(server_.Configure(Offering(kNewer, c.url)), "");
    CUpdateCheck::Services services = Headless();
    services.launch = [](const std::string&, const std::vector<std::string>&, std::string&) {
      return true;
    };
    EXPECT_EQ(Check(true, services), c.want);
    std::lock_guard lock(g_logMutex);
    EXPECT_NE(std::find(g_logLines.begin(), g_logLines.end(), c.line), g_logLines.end());
    for (const std::string& line : g_logLines) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
  }
  platform::SetLogSink(nullptr);
}

// A top-level window without a skin: what the reply's handling is posted through.
class PlainWindow : public skin::CWindowWnd {
 protected:
  std::string GetWindowClassName() const override { return "UpdateTestWnd"; }
  bool OnCreate(std::string*) override { return true; }
};

// Answers every box with "no" and notes where it was asked.
class ScriptedDialogs : public skin::IDialogs {
 public:
  UINT MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                  UINT type) override {
    boxes.push_back({text, caption, type});
    owners.push_back(owner);
    onUiThread = onUiThread && skin::IsUiThread();
    return skin::IDNO;
  }
  std::optional<std::wstring> OpenFile(HWND, const std::wstring&, const std::wstring&) override {
    return std::nullopt;
  }
  std::optional<std::wstring> BrowseFolder(HWND, const std::wstring&,
                                           const std::wstring&) override {
    return std::nullopt;
  }
  std::vector<Box> boxes;
  std::vector<HWND> owners;
  bool onUiThread = true;
};

TEST_F(UpdateCheckTest, TheOfferIsShownOnTheUiThreadWhileTheWindowLives) {
  ASSERT_EQ(server_.Configure(Offering(kNewer, kPackage)), "");
  ScriptedDialogs dialogs;
  skin::SetDialogs(&dialogs);
  PlainWindow window;
  const HWND handle = window.Create(0, L"update", 0, 0);
  ASSERT_NE(handle, 0u);
  CUpdateCheck::Services services;
  services.updateUrl = server_.UpdateUrl();

  pplx::task<Result> check = CUpdateCheck(handle, services).CheckForUpdate(false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return check.is_done(); }, 20000));
  EXPECT_EQ(check.get(), Result::kDeclined);
  EXPECT_EQ(dialogs.boxes,
            (std::vector<Box>{{kOffer, L"软件更新", skin::MB_YESNO | skin::MB_ICONINFORMATION}}));
  // Modal to the window that asked: a second click cannot stack a second box.
  EXPECT_EQ(dialogs.owners, std::vector<HWND>{handle});
  EXPECT_TRUE(dialogs.onUiThread);

  // The window goes before the reply is handled: nothing is shown, and the check still ends.
  dialogs.boxes.clear();
  pplx::task<Result> orphan = CUpdateCheck(handle, services).CheckForUpdate(false);
  ASSERT_TRUE(skin::DestroyWindow(handle));
  EXPECT_TRUE(QTest::qWaitFor([&] { return orphan.is_done(); }, 20000));
  EXPECT_EQ(orphan.get(), Result::kAbandoned);
  EXPECT_TRUE(dialogs.boxes.empty());
  skin::SetDialogs(nullptr);
}

}  // namespace
