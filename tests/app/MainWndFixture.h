// The main window's test fixture: a program folder of its own, the development server in process,
// a recording engine (or the real one), scripted dialogs and the analytics events, for the tests of
// the main window's start-up, going live and settings.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/LoginWnd.h"
#include "app/MainWnd.h"
#include "app/skin/Controls.h"
#include "app/skin/Dialogs.h"
#include "app/skin/Registry.h"
#include "common/AppConfig.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "engine/IDataAnalysis.h"
#include "platform/dataprotect/DataProtector.h"
#include "tests/app/RecordingEngine.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"

namespace apptest {

using namespace skin;
using namespace std::chrono_literals;

// Default wait for PumpUntil and for the waits built on it; the stalled account's 60000 ms delay
// is longer than this, the slow account's 1500 ms is shorter.
inline constexpr auto kDeadline = 10s;

// Runs the UI thread's events until cond holds or the deadline passes.
inline bool PumpUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds deadline = kDeadline) {
  // The end is fixed once, so the total wait never grows however long each round of events takes.
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before any event runs, so one that already holds returns true at once;
  // the deadline is only checked after a failed test.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Each round handles events for at most 20 ms, then sleeps 5 ms so the loop does not spin
    // while nothing is queued.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Message boxes answered at once (or, with showBoxes, Qt's own shown for the test to answer), and
// remembered; the file and folder pickers answer what the test put in file and folder (nothing:
// cancelled).
class ScriptedDialogs : public IDialogs {
 public:
  // The box is recorded as "caption: text" before it is answered, so boxes holds every box whether
  // or not it is shown.
  UINT MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                  UINT type) override {
    boxes.push_back(WideToUtf8(caption) + ": " + WideToUtf8(text));
    if (!showBoxes) return IDOK;
    // The scripted dialogs are taken out while the real box runs, so skin::MessageBox reaches Qt's
    // own box instead of this method, and they are put back before returning its answer.
    SetDialogs(nullptr);
    const UINT answer = skin::MessageBox(owner, text, caption, type);
    SetDialogs(this);
    return answer;
  }
  // The picker is recorded, then file is returned as it stands; an empty optional is a cancel.
  std::optional<std::wstring> OpenFile(HWND, const std::wstring& filterName,
                                       const std::wstring& patterns) override {
    pickers.push_back(WideToUtf8(filterName) + " " + WideToUtf8(patterns));
    return file;
  }
  std::optional<std::wstring> BrowseFolder(HWND, const std::wstring& title,
                                           const std::wstring& start) override {
    pickers.push_back(WideToUtf8(title) + " " + WideToUtf8(start));
    return folder;
  }
  std::vector<std::string> boxes;
  // Filter and patterns, or title and the folder it opens in, of each picker opened.
  std::vector<std::string> pickers;
  std::optional<std::wstring> file, folder;
  bool showBoxes = false;
};

// Analytics that writes the name of each CPU-counter, reset and GetStats call into a journal it
// does not own, and ignores byte and frame counts; the journal must outlive it.
class JournalStats : public IDataAnalysis {
 public:
  explicit JournalStats(std::vector<std::string>* journal) : journal_(journal) {}
  void AddAudioBytes(int) override {}
  void AddVideoBytes(int) override {}
  void SetFrameCount(int) override {}
  // The comma operator records the call and then returns 0.
  int OpenCpuCounter() override { return journal_->push_back("OpenCpuCounter"), 0; }
  void CloseCpuCounter() override { journal_->push_back("CloseCpuCounter"); }
  int SampleCpu() override { return journal_->push_back("SampleCpu"), 0; }
  void ResetCounters() override { journal_->push_back("ResetCounters"); }
  void ResetFrameBase() override { journal_->push_back("ResetFrameBase"); }
  // The same fixed DNS server that Services gives the proxy.
  const char* GetDnsServer() override { return "192.0.2.53"; }
  std::map<std::string, std::string> GetStats() override {
    journal_->push_back("GetStats");
    return {{"Fps", "10"}};
  }
  void AttachHostRecords(AppConfig*, UserInfo*) override {}

 private:
  std::vector<std::string>* journal_;
};

// One analytics event as the window recorded it; message is UTF-8, or "-" when none was passed.
struct Event {
  std::string key, message;
  CMainWnd::Segmentation segmentation;
  int count;
};

// Accounts for the development server: one that logs in, one refused, one failing with status 500,
// two failing after a delay, and one refused with a text holding HTML tags and an entity.
inline const char* const kServerConfig = R"({
  "rtmp": {"host": "127.0.0.1", "port": 1935, "app": "live"},
  "accounts": [
    {"user": "demo", "password": "demo", "reply": {"Uin": "1001", "StrKey": "devkey"}},
    {"user": "stopped", "password": "demo", "refuse": "该账号已停用"},
    {"user": "broken", "password": "demo", "fault": {"status": 500}},
    {"user": "slow", "password": "demo", "fault": {"status": 500, "delayMs": 1500}},
    {"user": "stalled", "password": "demo", "fault": {"status": 500, "delayMs": 60000}},
    {"user": "marked", "password": "demo", "refuse": "<b>已停用</b><img src=\"x.png\"> &amp;"}
  ]})";

class MainWndTest : public ::testing::Test {
 protected:
  // Both singletons are reset before anything reads them, and the server is configured before it
  // starts.
  void SetUp() override {
    *AppConfig::GetInstance() = AppConfig();
    *UserInfo::GetInstance() = UserInfo();
    // Configure and Start return an empty string on success; any other text is the error the
    // assertion shows.
    ASSERT_EQ(server.Configure(kServerConfig), "");
    ASSERT_EQ(server.Start(), "");
    SetDataProtector(MakeKeyFileProtector(dir / "keys"));
    CPaintManagerUI::SetInstancePath(Utf8ToWide(dir.path()) + L"/");
    CPaintManagerUI::SetResourcePath(Utf8ToWide(CASTORA_SKIN_DIR));
    // The INI points the login page at this test's own server and turns the update check off.
    testsupport::WriteFile(dir / "HtmlURL.ini", "[PARAMS]\nURL=" + server.LoginUrl() +
                                                    "\nAUTO_UPDATE=0\nSHOW_ABOUT=1\n");
    SetDialogs(&dialogs);
  }
  // The window goes first, while the scripted dialogs are still installed and the server still
  // answers.
  void TearDown() override {
    window.reset();
    SetDialogs(nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The frame's window quits the loop as it goes (with 0): that is not the next test's quit.
    QCoreApplication::sendPostedEvents();
    // Drops the quit that the frame's window posted as it closed, so the next test's message loop
    // does not end at once.
    detail::TakePendingQuit();
    server.Stop();
    *AppConfig::GetInstance() = AppConfig();
    *UserInfo::GetInstance() = UserInfo();
  }

  // Services for the main window: analytics, crash report and statistics calls go to the journal
  // and events, and every host resolves to loopback.
  CMainWnd::Services Services() {
    CMainWnd::Services s;
    if (!realEngine)
      s.proxy.createEngine = [this](IVornManagerNotify* notify) {
        journal.push_back("createEngine");
        engine = new RecordingEngine(&calls);
        engine->audio = audio;
        engine->video = video;
        engine->stopResult = stopResult;
        engine->notify = notify;
        engine->cameraStatuses = cameraStatuses;
        return engine;
      };
    s.proxy.resolve = [](const std::string&) { return std::optional<std::string>("127.0.0.1"); };
    s.proxy.dnsServer = [] { return "192.0.2.53"; };
    s.record = [this](const std::string& key, const std::string* message,
                      const CMainWnd::Segmentation& seg, int count) {
      // A null message is stored as "-", which HasEvent also uses as its match-any value.
      events.push_back({key, message != nullptr ? AnsiToUtf8(*message) : "-", seg, count});
    };
    s.startAnalytics = [this](const std::wstring&) { journal.push_back("startAnalytics"); };
    s.stopAnalytics = [this] { journal.push_back("stopAnalytics"); };
    s.setupCrashReport = [this](int install) {
      journal.push_back("setupCrashReport " + std::to_string(install));
    };
    s.statistics = [this] { return &stats; };
    return s;
  }

  static std::string AnsiToUtf8(const std::string& text) { return WideToUtf8(AnsiToWide(text)); }

  // EXPECT rather than ASSERT, so the window is returned for inspection even when Start fails.
  CMainWnd& Open() {
    window = std::make_unique<CMainWnd>(Services());
    EXPECT_TRUE(window->Start());
    return *window;
  }
  CLoginWnd& Login() { return *window->GetLoginWnd(); }
  template <class T = CControlUI>
  static T* Control(WindowImplBase& w, const char* name) {
    return w.GetPaintManager().FindControl<T>(name);
  }
  // ASSERT_NE in a void helper ends only this helper; the calling test goes on.
  static void Click(WindowImplBase& w, const char* name) {
    auto* button = Control<CButtonUI>(w, name);
    ASSERT_NE(button, nullptr) << name;
    button->Activate();
  }
  std::string Text(WindowImplBase& w, const char* name) {
    CControlUI* c = Control(w, name);
    return c != nullptr ? WideToUtf8(c->GetText()) : "<missing " + std::string(name) + ">";
  }
  // Types the account and presses the login button; waits until the request's result is taken
  // (or, with waitResult false, only until the request reached the server).
  void LogIn(const std::wstring& user, const std::wstring& pwd, bool waitResult = true) {
    Control<CEditUI>(Login(), "editUser")->SetText(user);
    Control<CEditUI>(Login(), "editPwd")->SetText(pwd);
    // The counts are taken before the click, so only requests and boxes that this login caused end
    // the wait.
    const size_t before = server.Requests().size();
    const size_t boxes = dialogs.boxes.size();
    Click(Login(), "login");
    // With an empty field no request is awaited; the helper returns right after the click.
    if (user.empty() || pwd.empty()) return;
    ASSERT_TRUE(PumpUntil([&] {
      return server.Requests().size() > before &&
             (!waitResult || IsWindowVisible(window->GetHWND()) || dialogs.boxes.size() > boxes);
    }));
  }
  // The update checks the development server has seen.
  int UpdateChecks() {
    int n = 0;
    for (const DevServer::Request& r : server.Requests()) {
      // rfind with position 0 is a prefix test: kUpdatePath followed by a query still counts, a
      // path that only contains it does not.
      n += r.target.rfind(DevServer::kUpdatePath, 0) == 0 ? 1 : 0;
    }
    return n;
  }
  // With message "-" any event with the key matches, so an event that had no message cannot be
  // told apart from one that had a message.
  bool HasEvent(const std::string& key, const std::string& message = "-") const {
    for (const Event& e : events) {
      if (e.key == key && (message == "-" || e.message == message)) return true;
    }
    return false;
  }
  void SaveScreenshot(QWidget* widget, const std::string& name) {
    SaveScreenshot(std::vector<QWidget*>{widget}, name);
  }
  // Windows as they lie on the screen, each later one over those before, in one picture.
  void SaveScreenshot(const std::vector<QWidget*>& windows, const std::string& name) {
    const std::string folder = std::string(CASTORA_ARTIFACTS_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    QRect all;
    for (QWidget* w : windows) {
      // A null window ends the helper before any picture is saved.
      ASSERT_NE(w, nullptr);
      all |= w->geometry();
    }
    QImage picture(all.size(), QImage::Format_RGB32);
    picture.fill(Qt::darkGray);
    QPainter painter(&picture);
    for (QWidget* w : windows)
      painter.drawPixmap(w->geometry().topLeft() - all.topLeft(), w->grab());
    painter.end();
    EXPECT_TRUE(picture.save(QString::fromStdString(folder + "/" + name + ".png")));
  }
  std::string DumpStatus() {
    // OnPub is looked for first, so a file that holds both values reports OnPub.
    return testsupport::ReadFile(dir / "DUMP.ini").find("DumpStatus=OnPub") != std::string::npos
               ? "OnPub"
           : testsupport::ReadFile(dir / "DUMP.ini").find("DumpStatus=NoPub") != std::string::npos
               ? "NoPub"
               : "none";
  }

  // Declared first, the folder is built before the server and the window and removed after them.
  testsupport::TempDir dir;
  DevServer server;
  ScriptedDialogs dialogs;
  std::vector<std::string> journal;
  // Declared after journal, so the journal it points to already exists and outlives it.
  JournalStats stats{&journal};
  Calls calls;
  // Set by createEngine on each engine it makes; null until then and not owned by the fixture.
  RecordingEngine* engine = nullptr;
  std::vector<std::wstring> audio{L"Mic A", L"Mic B"};
  std::vector<std::wstring> video{L"Cam A", L"Cam B"};
  std::vector<std::string> cameraStatuses;  // what the engine reports as a camera starts
  bool stopResult = true;
  bool realEngine = false;
  std::vector<Event> events;
  std::unique_ptr<CMainWnd> window;
};

}  // namespace apptest
