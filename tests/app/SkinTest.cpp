// The skin toolkit on the offscreen platform: skins into controls, the notification rules the
// windows rely on, posting from any thread, timers, modal loops and quitting, destruction, keys,
// dragging, menus, the tray icon, the dialogs and the hot key (under a private Xvfb).
#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/ScreenCaptureProxy.h"
#include "app/skin/Dialogs.h"
#include "app/skin/HotKey.h"
#include "app/skin/Lists.h"
#include "app/skin/Menu.h"
#include "app/skin/SkinBuilder.h"
#include "app/skin/TrayIcon.h"
#include "app/skin/Window.h"
#include "tests/app/QtWait.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbServer.h"

using namespace skin;
using Journal = std::vector<std::string>;

namespace {

constexpr UINT kTestMessage = WM_APP + 5;
constexpr UINT kTrayMessage = WM_APP + 1;

using apptest::PumpUntil;

// True when any entry equals the given one exactly, wherever it sits; tests use it where other
// entries may come before or after, so order is not checked.
bool Has(const Journal& journal, const std::string& entry) {
  return std::find(journal.begin(), journal.end(), entry) != journal.end();
}

// Notifications without a sender log "?" instead of dereferencing null, so every journal entry
// keeps the "type sender" shape.
std::string SenderName(const TNotifyUI& msg) {
  return msg.pSender != nullptr ? msg.pSender->GetName() : "?";
}

// A control of a class the toolkit does not know, shown in a native widget of its own.
class NativeControl : public CControlUI {
 public:
  // MakeNative is static so it can build the widget before the base constructor runs; the
  // WA_NativeWindow flag is what lets the first test expect a nonzero winId for wndMedia.
  NativeControl() : CControlUI(MakeNative()) {}

 private:
  static QWidget* MakeNative() {
    auto* widget = new QWidget;
    widget->setAttribute(Qt::WA_NativeWindow);
    return widget;
  }
};

// A window that writes what happens to it into a journal, in order.
class FixtureWnd : public WindowImplBase {
 public:
  // The tag gets a trailing space so entries read "owner init"; an empty tag adds no prefix, so
  // untagged windows log bare entries such as "init".
  explicit FixtureWnd(Journal* journal, std::string tag = "")
      : journal_(journal), tag_(tag.empty() ? "" : tag + " ") {}

  // A file name relative to the resource path set in SetUp; tests change it before Create, as the
  // fault test does with bad.xml.
  std::wstring skin = L"dlg_Fixture.xml";
  std::function<void(FixtureWnd&)> onInit;
  std::function<void(FixtureWnd&)> onFinal;
  // Only for windows made with new: OnFinalMessage deletes the object as its last step, so nothing
  // may touch the window after its final message.
  bool deleteOnFinal = false;
  bool swallowKeys = false;  // marks every key-down handled, as the login window does

  // Typed lookup by name; the tests dereference the result directly, so the name must exist in the
  // skin.
  template <class T>
  T* Find(const char* name) {
    return m_PaintManager.FindControl<T>(name);
  }
  void Log(const std::string& entry) { journal_->push_back(tag_ + entry); }

 protected:
  std::string GetWindowClassName() const override { return "FixtureWnd"; }
  std::wstring GetSkinFile() override { return skin; }
  void InitWindow() override {
    Log("init");
    if (onInit) onInit(*this);
  }
  // Logs before forwarding, so each journal shows the notification ("click okbtn") ahead of the
  // handler the message map picks ("-> OnClick"); windowsize is left out so journals do not depend
  // on resize events.
  void Notify(TNotifyUI& msg) override {
    if (msg.sType != "windowsize") Log(msg.sType + " " + SenderName(msg));
    WindowImplBase::Notify(msg);
  }
  // Built once as a function-local static; it chains the base map and adds itemselect, which is
  // why "-> OnItemSelect" follows each "itemselect" entry.
  const NotifyMap* GetMessageMap() const override {
    static const NotifyMap map = NotifyMap::Of<FixtureWnd>(
        WindowImplBase::GetMessageMap(), {{"itemselect", &FixtureWnd::OnItemSelect}});
    return &map;
  }
  void OnClick(TNotifyUI&) override { Log("-> OnClick"); }
  // Every class name handed here is logged; only WndMediaDisplay gets a control, and any other
  // class gets nullptr.
  CControlUI* CreateControl(std::string_view cls) override {
    Log("create " + std::string(cls));
    return cls == "WndMediaDisplay" ? new NativeControl : nullptr;
  }
  // One switch for all custom messages; it always returns 0 and sets handled only for WM_KEYDOWN.
  LRESULT HandleCustomMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    switch (message) {
      case WM_DESTROY:
        Log("WM_DESTROY");
        break;
      case WM_TIMER:
        // Keyed by the timer id in wParam; operator[] starts an unseen id at 0, so reading
        // ticks[8] before it fires is fine.
        ++ticks[static_cast<UINT>(wParam)];
        break;
      case WM_KEYDOWN:
        Log("key " + std::to_string(wParam));
        handled = swallowKeys;
        break;
      case WM_HOTKEY:
        // The hot-key test expects "hotkey 1 <MOD_ALT> <VK_F1>", so the low part carries the
        // modifiers and the high part the key.
        Log("hotkey " + std::to_string(wParam) + " " + std::to_string(LowPart(lParam)) + " " +
            std::to_string(HighPart(lParam)));
        break;
      case WM_MENU_ITEM_CLICK:
        // Logs only when the message carries a MenuItemPayload; a menu click without one leaves no
        // entry.
        if (auto* item = GetMessagePayload<MenuItemPayload>()) Log("menu " + item->name);
        break;
      case kTrayMessage:
        Log("tray " + std::to_string(wParam) + " " + std::to_string(lParam));
        break;
      case kTestMessage:
        // Without a callback the message is ignored; the threading tests install one after Create,
        // before anything is posted.
        if (onTestMessage) onTestMessage(wParam, lParam, CurrentPayload());
        break;
      case WM_PROXY_NOTIFY: {
        // A notice without a text payload logs "-"; the thread suffix lets one exact journal
        // comparison also prove delivery on the UI thread.
        const auto* text = GetMessagePayload<TextPayload>();
        Log("proxy " + std::to_string(wParam) + " " + (text != nullptr ? text->text : "-") +
            (IsUiThread() ? "" : " off the UI thread"));
        break;
      }
    }
    return 0;
  }
  // Log first, then the hook, then the delete: the hook still uses *this, and the owned-window
  // test relies on "final" preceding the hook's click.
  void OnFinalMessage(HWND) override {
    Log("final");
    if (onFinal) onFinal(*this);
    if (deleteOnFinal) delete this;
  }

 public:
  std::map<UINT, int> ticks;
  std::function<void(WPARAM, LPARAM, const MessagePayload*)> onTestMessage;

 private:
  void OnItemSelect(TNotifyUI&) { Log("-> OnItemSelect"); }

  Journal* journal_;
  std::string tag_;
};

// Each test gets a fresh temporary folder holding the fixture skin, the fixture menu and two
// generated images, with the resource path pointed there.
class SkinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    for (const char* file : {"dlg_Fixture.xml", "ui_FixtureMenu.xml"}) {
      fs::copy_file(fs::path(CASTORA_TEST_FIXTURES) / file, fs::path(dir_.path()) / file);
    }
    // Draws a 3-pixel X on a transparent 24x24 image, white for close_n.png and red for
    // close_h.png; the tray test loads close_n.png as its icon.
    for (auto [file, color] : {std::pair{"close_n.png", Qt::white}, {"close_h.png", Qt::red}}) {
      QImage image(24, 24, QImage::Format_ARGB32);
      image.fill(Qt::transparent);
      QPainter p(&image);
      p.setPen(QPen(color, 3));
      p.drawLine(5, 5, 19, 19);
      p.drawLine(19, 5, 5, 19);
      p.end();
      ASSERT_TRUE(image.save(QString::fromStdString(dir_ / file)));
    }
    // The skin, menu and image names used in the tests below have no folder, and they are found in
    // this folder.
    CPaintManagerUI::SetResourcePath(QString::fromStdString(dir_.path()).toStdWString());
  }
  // Runs pending deleteLater deletions so widgets queued during one test are gone before the next
  // one starts.
  void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  // EXPECT rather than ASSERT, so a screenshot that cannot be written does not stop the test that
  // took it.
  void SaveScreenshot(QWidget* widget, const std::string& name) {
    const std::string folder = std::string(CASTORA_ARTIFACTS_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(widget->grab().save(QString::fromStdString(folder + "/" + name + ".png")));
  }

  testsupport::TempDir dir_;
  Journal journal_;
};

TEST_F(SkinTest, ASkinBuildsItsControlsWhichAreFoundByName) {
  FixtureWnd w(&journal_);
  // Create returns 0 on failure; the style makes the window visible and framed.
  const HWND h = w.Create(0, L"技能测试", WS_VISIBLE | WS_OVERLAPPEDWINDOW, 0);
  ASSERT_NE(h, 0u);
  // The one class the toolkit does not know went to CreateControl, before InitWindow.
  EXPECT_EQ(journal_, (Journal{"create WndMediaDisplay", "init"}));

  // Captureless lambdas convert to the plain function pointer here, so the table needs no
  // std::function.
  struct Kind {
    const char* name;
    bool (*is)(CControlUI*);
  };
  // dynamic_cast also accepts subclasses, so those rows check a kind of control; the rows
  // comparing GetClass need the exact class name.
  const Kind kinds[] = {
      {"captionbar", [](CControlUI* c) { return c->GetClass() == "Control"; }},
      {"title", [](CControlUI* c) { return dynamic_cast<CLabelUI*>(c) != nullptr; }},
      {"okbtn", [](CControlUI* c) { return dynamic_cast<CButtonUI*>(c) != nullptr; }},
      {"nsclose", [](CControlUI* c) { return dynamic_cast<COptionUI*>(c) != nullptr; }},
      {"editPwd", [](CControlUI* c) { return dynamic_cast<CEditUI*>(c) != nullptr; }},
      {"volume", [](CControlUI* c) { return dynamic_cast<CSliderUI*>(c) != nullptr; }},
      {"level", [](CControlUI* c) { return c->GetClass() == "Progress"; }},
      {"items", [](CControlUI* c) { return c->GetClass() == "List"; }},
      {"devices", [](CControlUI* c) { return dynamic_cast<CComboUI*>(c) != nullptr; }},
      {"pages", [](CControlUI* c) { return dynamic_cast<CTabLayoutUI*>(c) != nullptr; }},
      {"page1", [](CControlUI* c) { return dynamic_cast<CVerticalLayoutUI*>(c) != nullptr; }},
      {"wndMedia", [](CControlUI* c) { return dynamic_cast<NativeControl*>(c) != nullptr; }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    CControlUI* control = w.GetPaintManager().FindControl(k.name);
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(k.is(control)) << control->GetClass();
  }
  EXPECT_EQ(w.GetPaintManager().FindControl("nosuch"), nullptr);

  // The skin's values and geometry.
  RECT client{};
  // 420x320 is the size the fixture skin sets for the window.
  ASSERT_TRUE(GetClientRect(h, &client));
  EXPECT_EQ(client.right, 420);
  EXPECT_EQ(client.bottom, 320);
  EXPECT_EQ(w.Find<CEditUI>("editUser")->GetText(), L"demo");
  EXPECT_TRUE(w.Find<CEditUI>("editPwd")->IsPasswordMode());
  EXPECT_EQ(w.Find<CSliderUI>("volume")->GetValue(), 60);
  EXPECT_EQ(w.Find<CListUI>("items")->GetCount(), 3);
  EXPECT_EQ(w.Find<CListUI>("items")->GetCurSel(), -1);
  EXPECT_TRUE(w.Find<COptionUI>("nsopen")->IsSelected());
  EXPECT_EQ(w.Find<CTabLayoutUI>("pages")->GetCurSel(), 1);
  EXPECT_FALSE(w.Find<CControlUI>("page0")->IsVisible());
  const RECT ok = w.Find<CControlUI>("okbtn")->GetPos();
  EXPECT_EQ((std::vector<LONG>{ok.left, ok.top, ok.right, ok.bottom}),
            (std::vector<LONG>{300, 270, 400, 302}));
  // In the vertical layout the second line takes what the first (20) and the gap (4) leave.
  const RECT line2 = w.Find<CControlUI>("line2")->GetPos();
  EXPECT_EQ((std::vector<LONG>{line2.left, line2.top, line2.right, line2.bottom}),
            (std::vector<LONG>{210, 210, 400, 260}));
  // A custom control's widget can be native, for another program to draw into.
  EXPECT_NE(w.Find<CControlUI>("wndMedia")->GetWidget()->winId(), 0u);
  // Saved under the artifacts folder as skin_fixture.png.
  SaveScreenshot(w.GetWidget(), "skin_fixture");
}

TEST_F(SkinTest, FaultsOfASkinAreReportedWithTheirLine) {
  // A case passes if its text appears in the error string or in any listed problem. Faults with
  // loads false stop the load, and the others load while still reporting a problem.
  struct Case {
    const char* name;
    const char* xml;
    bool loads;
    const char* reported;  // in the error, or in the problems
  };
  const Case cases[] = {
      {"no such file", nullptr, false, "cannot read"},
      {"not a window", "<Menu/>", false, "not a Window"},
      {"broken XML", "<Window>\n<Label name=\"a\">\n</Window>", false, "bad.xml:3"},
      {"unknown class", "<Window>\n<Gauge name=\"g\"/></Window>", true,
       "bad.xml:2: unknown control class Gauge"},
      {"unknown attribute", "<Window><Label colour=\"red\"/></Window>", true,
       "Label does not take colour=\"red\""},
      {"bad value", "<Window><Option pos=\"1,2,3\"/></Window>", true,
       "Option does not take pos=\"1,2,3\""},
      {"missing image", "<Window><Button normalimage=\"none.png\"/></Window>", true,
       "missing image none.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case so the nullptr case finds no file left from an earlier one;
    // removing a missing file just returns false.
    std::filesystem::remove(dir_ / "bad.xml");
    if (c.xml != nullptr) {
      ASSERT_TRUE(testsupport::WriteFile(dir_ / "bad.xml", c.xml));
    }
    // A fresh manager per case, so no controls from an earlier case can be found.
    CPaintManagerUI manager;
    std::string error;
    std::vector<std::string> problems;
    // With a null callback nothing can claim the unknown Gauge class, so it can only be reported.
    EXPECT_EQ(CDialogBuilder::Create(L"bad.xml", nullptr, &manager, &error, &problems), c.loads);
    std::string said = error;
    for (const std::string& p : problems) said += p + "\n";
    EXPECT_NE(said.find(c.reported), std::string::npos) << said;
  }
  // A window whose skin cannot be loaded is not made, and InitWindow never runs.
  FixtureWnd w(&journal_);
  w.skin = L"bad.xml";
  ASSERT_TRUE(testsupport::WriteFile(dir_ / "bad.xml", "<Menu/>"));
  // 0 means no window; the empty journal below shows neither CreateControl nor InitWindow ran.
  EXPECT_EQ(w.Create(0, L"bad", WS_VISIBLE, 0), 0u);
  EXPECT_TRUE(journal_.empty());
}

TEST_F(SkinTest, SelectionsNotifyAtOnceAndOnlyWhenTheyChange) {
  FixtureWnd w(&journal_);
  // A selection made in InitWindow reaches the handlers before Create returns.
  w.onInit = [](FixtureWnd& self) { self.Find<CListUI>("items")->SelectItem(2); };
  ASSERT_NE(w.Create(0, L"notify", WS_VISIBLE, 0), 0u);
  journal_.push_back("created");
  // "created" is pushed after Create returns, so its place at the end proves the selection's
  // notification and handler ran inside Create.
  EXPECT_EQ(journal_, (Journal{"create WndMediaDisplay", "init", "itemselect items",
                               "-> OnItemSelect", "created"}));

  auto* nsopen = w.Find<COptionUI>("nsopen");
  auto* nsclose = w.Find<COptionUI>("nsclose");
  auto* solo = w.Find<COptionUI>("solo");
  auto* items = w.Find<CListUI>("items");
  auto* devices = w.Find<CComboUI>("devices");
  // The list control's widget is a QListWidget; the cast gives the rows needed to click item 1
  // like a user.
  auto* list = dynamic_cast<QListWidget*>(items->GetWidget());
  // QTest clicks at the widget's centre when no position is given.
  auto press = [](CControlUI* c) { QTest::mouseClick(c->GetWidget(), Qt::LeftButton); };
  struct Case {
    const char* name;
    std::function<void()> act;
    Journal want;  // notifications ("type sender") and handlers ("-> ...") in order
  };
  // The cases run in order on shared state. nsopen starts selected from the skin, so selecting
  // nsclose notifies the option that lost the selection first. After code clears nsclose the group
  // has none selected, and the first press on nsopen selects it. solo, selected by code, is
  // toggled off by the press, and that is the final state checked below.
  const Case cases[] = {
      {"select the group's other option",
       [&] { nsclose->Selected(true); },
       {"selectchanged nsopen", "selectchanged nsclose"}},
      {"select it again", [&] { nsclose->Selected(true); }, {}},
      {"code clears the selected option of a group",
       [&] { nsclose->Selected(false); },
       {"selectchanged nsclose"}},
      {"an option alone", [&] { solo->Selected(true); }, {"selectchanged solo"}},
      {"the user presses an option of a group",
       [&] { press(nsopen); },
       {"click nsopen", "-> OnClick", "selectchanged nsopen"}},
      {"and again: it stays selected", [&] { press(nsopen); }, {"click nsopen", "-> OnClick"}},
      {"the user presses an option alone: it toggles",
       [&] { press(solo); },
       {"click solo", "-> OnClick", "selectchanged solo"}},
      {"a list item by code",
       [&] { items->SelectItem(0); },
       {"itemselect items", "-> OnItemSelect"}},
      {"the same item", [&] { items->SelectItem(0); }, {}},
      {"an item beyond the list", [&] { items->SelectItem(7); }, {}},
      {"the user picks an item",
       [&] {
         QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                           list->visualItemRect(list->item(1)).center());
       },
       {"itemselect items", "-> OnItemSelect", "itemclick items"}},
      {"a combo box filled",
       [&] {
         // Emptying and refilling the combo is expected to notify nothing.
         devices->RemoveAll();
         for (const wchar_t* name : {L"Mic A", L"Mic B"}) {
           auto* item = new CListLabelElementUI;
           item->SetText(name);
           devices->Add(item);
         }
       },
       {}},
      {"a combo item by code",
       [&] { devices->SelectItem(1); },
       {"itemselect devices", "-> OnItemSelect"}},
      {"a slider set by code", [&] { w.Find<CSliderUI>("volume")->SetValue(10); }, {}},
      {"the user steps the slider",
       [&] {
         // The slider was set to 10 by the previous case, and after one page step the final check
         // reads 20, so the page step here is 10.
         dynamic_cast<QSlider*>(w.Find<CControlUI>("volume")->GetWidget())
             ->triggerAction(QAbstractSlider::SliderPageStepAdd);
       },
       {"valuechanged volume"}},
      {"an edit's text set by code", [&] { w.Find<CEditUI>("editUser")->SetText(L"x"); }, {}},
      {"SendNotify",
       [&] { w.GetPaintManager().SendNotify(w.Find<CControlUI>("okbtn"), "click"); },
       {"click okbtn", "-> OnClick"}},
      {"the user presses a button",
       [&] { press(w.Find<CControlUI>("okbtn")); },
       {"click okbtn", "-> OnClick"}},
  };
  // The journal is cleared before each act and compared whole, so an empty want means no
  // notification at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    c.act();
    EXPECT_EQ(journal_, c.want);
  }
  EXPECT_TRUE(nsopen->IsSelected());
  EXPECT_FALSE(nsclose->IsSelected());
  EXPECT_FALSE(solo->IsSelected());
  // Item 1, the one the user clicked, is expected to read "640x480".
  EXPECT_EQ(items->GetText(), L"640x480");
  EXPECT_EQ(devices->GetText(), L"Mic B");
  EXPECT_EQ(w.Find<CSliderUI>("volume")->GetValue(), 20);
}

TEST_F(SkinTest, PostsFromFourThreadsArriveOnTheUiThreadInOrder) {
  // The payload repeats the thread and sequence numbers, so the handler can check that each
  // payload came with its own wParam and lParam.
  struct Numbered : MessagePayload {
    Numbered(int t, int n) : thread(t), seq(n) {}
    int thread, seq;
  };
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  FixtureWnd w(&journal_);
  const HWND h = w.Create(0, L"posts", 0, 0);
  ASSERT_NE(h, 0u);
  std::vector<std::vector<int>> seen(kThreads);
  int received = 0;
  bool allOnUi = true;
  bool payloadsMatch = true;
  // Runs on the UI thread only, which is why seen and received are plain variables; allOnUi
  // confirms it.
  w.onTestMessage = [&](WPARAM thread, LPARAM seq, const MessagePayload* payload) {
    auto* numbered = dynamic_cast<const Numbered*>(payload);
    payloadsMatch = payloadsMatch && numbered != nullptr &&
                    numbered->thread == static_cast<int>(thread) && numbered->seq == seq;
    allOnUi = allOnUi && IsUiThread();
    seen[thread].push_back(static_cast<int>(seq));
    ++received;
  };
  // Atomic because the four posting threads write it at once.
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) {
        // The payload moves into the post; a refused post is counted rather than asserted, since
        // gtest assertions are kept off the posting threads.
        if (!PostMessage(h, kTestMessage, static_cast<WPARAM>(t), n,
                         std::make_unique<Numbered>(t, n))) {
          ++refused;
        }
      }
    });
  }
  // This thread is the UI thread, so nothing is delivered while it waits here; all 2000 posts are
  // queued before PumpUntil runs the loop.
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, 0);
  ASSERT_TRUE(PumpUntil([&] { return received == kThreads * kPerThread; }));
  EXPECT_TRUE(allOnUi);
  EXPECT_TRUE(payloadsMatch);
  for (int t = 0; t < kThreads; ++t) {
    // Sorted per thread proves each sender's posts arrive in the order sent; how the four threads
    // interleave is not checked.
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << "thread " << t;
    EXPECT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
  }
}

TEST_F(SkinTest, APostToAWindowThatIsGoneFailsAndFreesItsPayload) {
  struct Counted : MessagePayload {
    explicit Counted(int* freed) : freed_(freed) {}
    // Each destruction bumps the counter, so the test can count the payloads freed.
    ~Counted() override { ++*freed_; }
    int* freed_;
  };
  int freed = 0;
  int arrived = 0;
  FixtureWnd w(&journal_);
  const HWND h = w.Create(0, L"gone", 0, 0);
  ASSERT_NE(h, 0u);
  w.onTestMessage = [&](WPARAM, LPARAM, const MessagePayload*) { ++arrived; };
  // Queued while the window lives, but it is destroyed before the message arrives.
  EXPECT_TRUE(PostMessage(h, kTestMessage, 0, 0, std::make_unique<Counted>(&freed)));
  EXPECT_TRUE(PostTask(h, [&] { ++arrived; }));
  ASSERT_TRUE(DestroyWindow(h));
  // Refused after destruction, yet the payload passed in is still freed: with the one queued
  // earlier, that makes 2 freed below.
  EXPECT_FALSE(PostMessage(h, kTestMessage, 0, 0, std::make_unique<Counted>(&freed)));
  EXPECT_FALSE(RunOnUi(h, [&] { ++arrived; }));
  // The wait lets the queued post and task come up and be dropped; the deferred-delete pass then
  // runs any pending deleteLater before counting.
  QTest::qWait(20);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(freed, 2);
  // Neither the message nor the task queued before destruction reached the window.
  EXPECT_EQ(arrived, 0);
}

// The engine proxy's own poster: what engine threads report reaches the main window as
// WM_PROXY_NOTIFY on the UI thread, an engine message's text as the message's payload (the engine
// reuses its buffer at once); once the window is gone the posts are dropped and their texts freed.
TEST_F(SkinTest, TheProxysNoticesReachItsWindowOnTheUiThread) {
  FixtureWnd w(&journal_);
  const HWND h = w.Create(0, L"proxy", 0, 0);
  ASSERT_NE(h, 0u);
  // The proxy needs a notify target; status callbacks are ignored, and only the window posts are
  // observed.
  struct : CScreenCaptureProxy::ScreenCaptureProxyNotify {
    void OnProxyStatus(const char*) override {}
  } mainWindow;
  // No Init: these reports need no engine.
  CScreenCaptureProxy proxy(&mainWindow, CScreenCaptureProxy::DefaultServices(h));
  // Each report runs the four engine calls on its own thread and joins it, so all posts are queued
  // before the pump starts.
  const auto report = [&](const char* tag) {
    std::thread engine([&] {
      char json[64];
      std::snprintf(json, sizeof json, R"({"cmd":"%s"})", tag);
      EXPECT_TRUE(proxy.OnMessage(json));
      // The buffer is overwritten once OnMessage returns; the journal still showing the JSON
      // proves the text was copied into the payload.
      std::memset(json, 'x', sizeof json - 1);
      EXPECT_TRUE(proxy.OnStatus(kStatusError, StatusCode::kAudioCaptureError));
      EXPECT_TRUE(proxy.OnStatus(kStatusError, StatusCode::kVideoCaptureError));
      EXPECT_TRUE(proxy.OnStatus(kStatusInfo, StatusCode::kConnectClosed));
    });
    engine.join();
  };
  journal_.clear();
  report("PlayComplete");
  ASSERT_TRUE(PumpUntil([&] { return journal_.size() >= 4; }));
  // One entry per call, in call order: the message carries its text, and the three status notices
  // carry no text and log "-".
  EXPECT_EQ(journal_, (Journal{"proxy 12 {\"cmd\":\"PlayComplete\"}", "proxy 13 -", "proxy 14 -",
                               "proxy 2 -"}));

  // After destruction the proxy's calls still return true (the EXPECTs in report run again), but
  // nothing reaches the journal.
  ASSERT_TRUE(DestroyWindow(h));
  journal_.clear();
  report("late");  // the texts are freed here (LeakSanitizer)
  QTest::qWait(20);
  EXPECT_EQ(journal_, Journal{});
}

TEST_F(SkinTest, TimersTickPerIdAndASecondSetReplacesTheFirst) {
  FixtureWnd w(&journal_);
  const HWND h = w.Create(0, L"timers", 0, 0);
  ASSERT_NE(h, 0u);
  // Timer id 7 with a 10 ms period; the ticks are counted per id by HandleCustomMessage.
  ASSERT_TRUE(SetTimer(h, 7, 10));
  ASSERT_TRUE(PumpUntil([&] { return w.ticks[7] >= 3; }));
  // The same id again: still one timer, now with the new period.
  ASSERT_TRUE(SetTimer(h, 7, 60000));
  ASSERT_TRUE(SetTimer(h, 8, 10));
  // Snapshot taken after the 60 s reset; id 8 ticking three times (about 30 ms) without id 7
  // moving shows the old 10 ms timer is gone.
  const int sevens = w.ticks[7];
  ASSERT_TRUE(PumpUntil([&] { return w.ticks[8] >= 3; }));
  EXPECT_EQ(w.ticks[7], sevens);
  ASSERT_TRUE(KillTimer(h, 8));
  const int eights = w.ticks[8];
  // 80 ms is eight periods of the killed timer, and none may tick.
  QTest::qWait(80);
  EXPECT_EQ(w.ticks[8], eights);
  // A second kill finds no timer 8 and returns false.
  EXPECT_FALSE(KillTimer(h, 8));
  ASSERT_TRUE(DestroyWindow(h));
  // Timers cannot be set on a destroyed window.
  EXPECT_FALSE(SetTimer(h, 9, 10));
}

TEST_F(SkinTest, ShowModalReturnsTheCloseCodeAndAQuitEndsEveryLoop) {
  FixtureWnd owner(&journal_, "owner");
  ASSERT_NE(owner.Create(0, L"owner", WS_VISIBLE, 0), 0u);

  // A dialog that deletes itself when its window is gone, as the exit dialog does.
  auto* dialog = new FixtureWnd(&journal_, "dialog");
  dialog->deleteOnFinal = true;
  // Owned by the first window, which the modal loop is expected to disable.
  ASSERT_NE(dialog->Create(owner, L"dialog", 0, 0), 0u);
  bool ownerDisabled = false;
  // A zero-delay timer fires inside the modal loop ShowModal starts, so it sees the owner
  // disabled, then ends the loop with 42. The dialog deletes itself in its final message, so it is
  // not touched after ShowModal returns.
  QTimer::singleShot(0, [&] {
    ownerDisabled = !owner.GetWidget()->isEnabled();
    dialog->Close(42);
  });
  EXPECT_EQ(dialog->ShowModal(), 42u);
  EXPECT_TRUE(ownerDisabled);
  EXPECT_TRUE(owner.GetWidget()->isEnabled());

  // A quit inside a modal loop ends it and the message loop around it, both with its code.
  auto* second = new FixtureWnd(&journal_, "second");
  second->deleteOnFinal = true;
  const HWND h = second->Create(owner, L"second", 0, 0);
  ASSERT_NE(h, 0u);
  UINT modal = 0;
  // The outer timer fires inside MessageLoop and starts a modal loop there, and the inner one
  // posts quit 18 from inside that modal loop. ShowModal returns 18 first, and then MessageLoop
  // ends with the same 18.
  QTimer::singleShot(0, [&] {
    QTimer::singleShot(0, [] { PostQuitMessage(18); });
    modal = second->ShowModal();
  });
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), 18);
  EXPECT_EQ(modal, 18u);
  EXPECT_TRUE(IsWindow(h));  // a quit closes nothing

  // The loop took the code: the next one runs until its own quit. A quit that comes before any
  // loop runs ends the next one at once.
  QTimer::singleShot(0, [] { PostQuitMessage(3); });
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), 3);
  // Posted with no loop running; qWait pumps events but leaves the quit pending.
  PostQuitMessage(5);
  QTest::qWait(10);
  // ShowModal ends at once with the pending 5 but does not consume it, and the MessageLoop after
  // it still returns 5.
  EXPECT_EQ(second->ShowModal(), 5u);
  EXPECT_EQ(CPaintManagerUI::MessageLoop(), 5);
  // Destroying the window runs its final message, which deletes second, so only the journal is
  // checked afterwards.
  EXPECT_TRUE(DestroyWindow(h));
  EXPECT_TRUE(Has(journal_, "second final"));
}

TEST_F(SkinTest, OwnedWindowsGoFirstAndFinalMessageComesLast) {
  FixtureWnd owner(&journal_, "owner");
  FixtureWnd owned(&journal_, "owned");
  const HWND ho = owner.Create(0, L"owner", WS_VISIBLE, 0);
  const HWND hd = owned.Create(ho, L"owned", WS_VISIBLE, 0);
  ASSERT_NE(ho, 0u);
  ASSERT_NE(hd, 0u);
  // An owner given at Create is what GetParent reports.
  EXPECT_EQ(GetParent(hd), ho);
  // Controls still work in OnFinalMessage (the main window sends its close button's click there).
  owner.onFinal = [](FixtureWnd& self) {
    self.GetPaintManager().SendNotify(self.Find<CControlUI>("okbtn"), "click");
  };
  journal_.clear();
  ASSERT_TRUE(DestroyWindow(ho));
  // The owned window is destroyed and finalized before the owner's WM_DESTROY. The owner's click
  // comes after "owner final" because the hook runs after the log.
  EXPECT_EQ(journal_, (Journal{"owned WM_DESTROY", "owned final", "owner WM_DESTROY", "owner final",
                               "owner click okbtn", "owner -> OnClick"}));
  // The handles are dead: every operation on them does nothing.
  for (HWND h : {ho, hd}) {
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, kTestMessage));
    EXPECT_FALSE(SetWindowPos(h, HWND_TOPMOST, 0, 0, 10, 10, SWP_SHOWWINDOW));
  }
  // After destruction the object keeps no handle and no widget.
  EXPECT_EQ(owner.GetHWND(), 0u);
  EXPECT_EQ(owner.GetWidget(), nullptr);
  // On a dead window these do nothing, and ShowModal returns 0 without running a loop.
  owner.ShowWindow(true);
  owner.CenterWindow();
  owner.Close();
  EXPECT_EQ(owner.ShowModal(), 0u);
  // The controls keep their state.
  EXPECT_EQ(owner.Find<CEditUI>("editUser")->GetText(), L"demo");
  // Group logic still works without a window: selecting nsclose clears nsopen.
  owner.Find<COptionUI>("nsclose")->Selected(true);
  EXPECT_FALSE(owner.Find<COptionUI>("nsopen")->IsSelected());
}

TEST_F(SkinTest, KeysReachTheWindowButTypingStaysInTheEdit) {
  FixtureWnd w(&journal_);
  // Marks every WM_KEYDOWN handled, to show that typing into the edit still works.
  w.swallowKeys = true;
  ASSERT_NE(w.Create(0, L"keys", WS_VISIBLE, 0), 0u);
  journal_.clear();
  // Keys sent to the window arrive as WM_KEYDOWN with their VK_ code in wParam.
  QTest::keyClick(w.GetWidget(), Qt::Key_F1);
  QTest::keyClick(w.GetWidget(), Qt::Key_Space);
  auto* edit = w.Find<CEditUI>("editUser");
  edit->GetWidget()->setFocus();
  QTest::keyClicks(edit->GetWidget(), "ab 1");
  QTest::keyClick(edit->GetWidget(), Qt::Key_Return);
  // The typed characters land in the edit after its skin text "demo" and are not logged as keys.
  // Of the edit's keys, only Return reaches the window.
  EXPECT_EQ(edit->GetText(), L"demoab 1");
  EXPECT_EQ(journal_, (Journal{"key " + std::to_string(VK_F1), "key " + std::to_string(VK_SPACE),
                               "key " + std::to_string(VK_RETURN)}));
}

TEST_F(SkinTest, TheCaptionMovesTheWindowAndBordersResizeAThickFrame) {
  FixtureWnd w(&journal_);
  // Placed at 100,100, with a thick frame so its borders resize.
  const HWND h = w.Create(0, L"drag", WS_VISIBLE | WS_THICKFRAME, 0, 100, 100);
  ASSERT_NE(h, 0u);
  QWidget* widget = w.GetWidget();
  // Press, move and release on the window's own widget, in its coordinates.
  auto drag = [widget](QPoint from, QPoint to) {
    QTest::mousePress(widget, Qt::LeftButton, {}, from);
    QTest::mouseMove(widget, to);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, to);
  };
  RECT r{};
  drag({200, 10}, {230, 30});  // the caption strip is the top 32 pixels
  ASSERT_TRUE(GetWindowRect(h, &r));
  // A drag of +30,+20 in the caption moves the window from 100,100 to 130,120, and the width stays
  // 420.
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right - r.left}),
            (std::vector<LONG>{130, 120, 420}));
  // With the window 420 wide, x 418 lies within the 4-pixel sizebox of the right edge, so the +20
  // drag makes it 440.
  drag({418, 200}, {438, 200});  // the right border (sizebox 4)
  ASSERT_TRUE(GetWindowRect(h, &r));
  EXPECT_EQ(r.right - r.left, 440);
  w.SetStyle(0);  // without WS_THICKFRAME the border is client area
  // x 438 is again within 4 pixels of the now 440-wide edge, but without the frame style the drag
  // neither resizes nor moves.
  drag({438, 200}, {458, 200});
  ASSERT_TRUE(GetWindowRect(h, &r));
  EXPECT_EQ(r.right - r.left, 440);
  EXPECT_EQ(r.left, 130);
  // New window flags make Qt build a new native window: the window stays where and as it was.
  w.SetExStyle(WS_EX_TOOLWINDOW);
  // NOMOVE and NOSIZE leave geometry alone; only the stays-on-top flag changes, after the new
  // extended style.
  ASSERT_TRUE(SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_TRUE(widget->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(IsWindowVisible(h));
  RECT after{};
  ASSERT_TRUE(GetWindowRect(h, &after));
  EXPECT_EQ((std::vector<LONG>{after.left, after.top, after.right}),
            (std::vector<LONG>{r.left, r.top, r.right}));
}

TEST_F(SkinTest, AMenuItemClickPostsItsNameToTheOwner) {
  FixtureWnd w(&journal_);
  ASSERT_NE(w.Create(0, L"menu", WS_VISIBLE, 0), 0u);
  // Checkable item states keyed by item name; the test expects "second" to turn true once it is
  // triggered.
  std::map<std::string, bool> checks{{"second", false}};
  // With MENU_ALIGN_BOTTOM the point 60,200 is the menu's bottom edge, so its geometry must end at
  // or above y 200.
  CMenuWnd* menu = CMenuWnd::CreateMenu(L"ui_FixtureMenu.xml", POINT{60, 200}, &w.GetPaintManager(),
                                        &checks, MENU_ALIGN_BOTTOM);
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> actions = menu->GetMenu()->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), QString("第一项"));
  EXPECT_TRUE(actions[1]->isCheckable());
  EXPECT_LE(menu->GetMenu()->geometry().bottom(), 200);  // opened upwards from the point
  actions[1]->trigger();
  // The click reaches the owner as a posted WM_MENU_ITEM_CLICK, so the loop must run before the
  // journal shows it.
  ASSERT_TRUE(PumpUntil([&] { return Has(journal_, "menu second"); }));
  EXPECT_TRUE(checks["second"]);
  menu->GetMenu()->close();
  // A menu file that does not exist gives nullptr.
  EXPECT_EQ(CMenuWnd::CreateMenu(L"no_menu.xml", POINT{0, 0}, &w.GetPaintManager()), nullptr);
}

TEST_F(SkinTest, TrayClicksArePostedToTheWindow) {
  FixtureWnd w(&journal_);
  const HWND h = w.Create(0, L"tray", 0, 0);
  ASSERT_NE(h, 0u);
  TrayIcon tray;
  // The offscreen platform has no tray: the icon is not shown, its clicks still arrive.
  EXPECT_EQ(tray.Add(h, kTrayMessage, 0, L"close_n.png", L"Castora"),
            QSystemTrayIcon::isSystemTrayAvailable());
  ASSERT_NE(tray.GetIcon(), nullptr);
  EXPECT_EQ(tray.GetIcon()->toolTip(), QString("Castora"));
  // Emitting activated stands in for the user's clicks. Trigger maps to WM_LBUTTONDOWN and Context
  // to WM_RBUTTONDOWN, posted with id 0 as wParam.
  emit tray.GetIcon()->activated(QSystemTrayIcon::Trigger);
  emit tray.GetIcon()->activated(QSystemTrayIcon::Context);
  const std::string left = "tray 0 " + std::to_string(WM_LBUTTONDOWN);
  const std::string right = "tray 0 " + std::to_string(WM_RBUTTONDOWN);
  // The right click was emitted last, so the test waits for it and then expects the left one
  // already there.
  ASSERT_TRUE(PumpUntil([&] { return Has(journal_, right); }));
  EXPECT_TRUE(Has(journal_, left));
  tray.Remove();
  // After Remove the icon object is gone.
  EXPECT_EQ(tray.GetIcon(), nullptr);
}

// The first visible top-level widget of type T, once the UI thread has shown one.
template <class T>
T* Showing() {
  // qobject_cast gives null for other widget types; the first visible match wins.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* t = qobject_cast<T*>(w); t != nullptr && t->isVisible()) return t;
  }
  return nullptr;
}

TEST_F(SkinTest, TheQtDialogsAnswerWithWhatWasChosen) {
  struct Case {
    UINT type;
    QMessageBox::StandardButton press;
    UINT want;
  };
  const Case cases[] = {
      {MB_OK | MB_ICONINFORMATION, QMessageBox::Ok, IDOK},
      {MB_YESNO | MB_ICONQUESTION, QMessageBox::No, IDNO},
      {MB_YESNO, QMessageBox::Yes, IDYES},
      {MB_OKCANCEL | MB_ICONWARNING, QMessageBox::Cancel, IDCANCEL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Fires inside the modal loop MessageBox runs, then presses the case's button so the call
    // returns its ID.
    QTimer::singleShot(0, [&] {
      QMessageBox* box = Showing<QMessageBox>();
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->text(), QString("正文"));
      box->button(c.press)->click();
    });
    EXPECT_EQ(MessageBox(0, L"正文", L"提示", c.type), c.want);
  }

  ASSERT_TRUE(testsupport::WriteFile(dir_ / "clip.flv", "x"));
  QStringList filters;
  QTimer::singleShot(0, [&] {
    QFileDialog* dialog = Showing<QFileDialog>();
    ASSERT_NE(dialog, nullptr);
    filters = dialog->nameFilters();
    dialog->setDirectory(QString::fromStdString(dir_.path()));
    dialog->selectFile(QString::fromStdString(dir_ / "clip.flv"));
    // accept is a slot, so it is invoked by name; the dialog returns the selected file.
    QMetaObject::invokeMethod(dialog, "accept");
  });
  EXPECT_EQ(Dialogs().OpenFile(0, L"Movie Files(*.rmvb,*.flv,*.mp4)", L"*.rm;*.rmvb;*.flv;*.mp4"),
            QString::fromStdString(dir_ / "clip.flv").toStdWString());
  // The description is kept and the semicolon list becomes Qt's space-separated pattern list in
  // parentheses: "*.rm;*.rmvb" turns into "(*.rm *.rmvb ...)".
  EXPECT_EQ(filters, QStringList{"Movie Files(*.rmvb,*.flv,*.mp4) (*.rm *.rmvb *.flv *.mp4)"});
  // The folder picker opens in the folder given, or, while that is not made yet, above it.
  for (const std::string& start : {dir_.path(), (dir_ / "record") + "/2024"}) {
    SCOPED_TRACE(start);
    QString opened;
    QTimer::singleShot(0, [&] {
      QFileDialog* dialog = Showing<QFileDialog>();
      ASSERT_NE(dialog, nullptr);
      opened = dialog->directory().absolutePath();
      dialog->reject();
    });
    EXPECT_EQ(
        Dialogs().BrowseFolder(0, L"请选择文件夹", QString::fromStdString(start).toStdWString()),
        std::nullopt);
    // For the second start both record and 2024 are missing, and the picker still opens in dir_,
    // two levels up; rejecting gives nullopt.
    EXPECT_EQ(opened, QString::fromStdString(dir_.path()));
  }
}

// Qt's own texts follow the program's language (loaded at start, as the test application does):
// the stock buttons of a box and the whole file dialog read Chinese.
TEST_F(SkinTest, QtsOwnButtonsAndDialogsReadChinese) {
  // Joins the text of every button and label in the dialog with '|', so one contains check covers
  // the whole dialog.
  auto texts = [](QWidget* dialog) {
    QStringList all;
    for (auto* b : dialog->findChildren<QAbstractButton*>()) all << b->text();
    for (auto* l : dialog->findChildren<QLabel*>()) all << l->text();
    return all.join('|');
  };
  QString box;
  QTimer::singleShot(0, [&] {
    QMessageBox* shown = Showing<QMessageBox>();
    ASSERT_NE(shown, nullptr);
    box = texts(shown);
    SaveScreenshot(shown, "message-box-chinese");
    shown->button(QMessageBox::Ok)->click();
  });
  MessageBox(0, L"开启直播之后才能录制视频!", L"提示", MB_OK);
  // The stock OK button must carry the Chinese text and not the English one.
  EXPECT_TRUE(box.contains("确定")) << box.toStdString();
  EXPECT_FALSE(box.contains("OK")) << box.toStdString();

  QString files;
  QTimer::singleShot(0, [&] {
    QFileDialog* shown = Showing<QFileDialog>();
    ASSERT_NE(shown, nullptr);
    shown->setDirectory(QString::fromStdString(dir_.path()));
    files = texts(shown);
    SaveScreenshot(shown, "file-dialog-chinese");
    shown->reject();
  });
  Dialogs().OpenFile(0, L"Movie Files(*.rmvb,*.flv,*.mp4)", L"*.rm;*.rmvb;*.flv;*.mp4");
  // Each Chinese text must appear somewhere in the file dialog, and none of the English texts
  // below.
  for (const char* want : {"打开", "取消", "文件名"}) {
    EXPECT_TRUE(files.contains(QString::fromUtf8(want))) << want << ": " << files.toStdString();
  }
  for (const char* english : {"Open", "Cancel", "File name", "Look in"}) {
    EXPECT_FALSE(files.contains(english)) << english << ": " << files.toStdString();
  }
}

TEST_F(SkinTest, TheHotKeyReachesItsWindowAndCannotBeTakenTwice) {
  // With no display, Register fails because there is no X server to reach.
  unsetenv("DISPLAY");
  HotKey noDisplay;
  EXPECT_FALSE(noDisplay.Register(1, 1, MOD_ALT, VK_F1));

  testsupport::XvfbServer x;
  ASSERT_TRUE(x.Start(640, 480));
  // Overwrites DISPLAY so the window and both HotKeys connect to this private server.
  setenv("DISPLAY", x.display().c_str(), 1);
  FixtureWnd w(&journal_);
  const HWND h = w.Create(0, L"hotkey", 0, 0);
  ASSERT_NE(h, 0u);
  HotKey mine, another;  // two X connections, as two programs have
  ASSERT_TRUE(mine.Register(h, 1, MOD_ALT, VK_F1));
  // The same Alt+F1 from a second connection is refused; a different key on that connection is
  // accepted.
  EXPECT_FALSE(another.Register(h, 2, MOD_ALT, VK_F1));
  EXPECT_TRUE(another.Register(h, 3, MOD_ALT, VK_F1 + 1));
  // xdotool sends the key combination to the private server, and the grab turns it into WM_HOTKEY
  // for h.
  x.Run({"xdotool", "key", "alt+F1"});
  const std::string pressed = "hotkey 1 " + std::to_string(MOD_ALT) + " " + std::to_string(VK_F1);
  EXPECT_TRUE(PumpUntil([&] { return Has(journal_, pressed); }));
  EXPECT_TRUE(mine.Unregister(1));
  // Once the first connection lets go, the second can take Alt+F1.
  EXPECT_TRUE(another.Register(h, 2, MOD_ALT, VK_F1));
  // Cleared again so later tests do not find the display of this test's server.
  unsetenv("DISPLAY");
}

// Every skin file shipped beside the program loads without a problem.
TEST_F(SkinTest, EveryShippedSkinLoads) {
  // Any unknown class becomes a plain control, so custom classes in shipped skins do not count as
  // problems.
  class AnyControl : public IDialogBuilderCallback {
   public:
    CControlUI* CreateControl(std::string_view) override { return new CControlUI; }
  } anyControl;
  // Shipped skins refer to their images by name, and those names are found in the skin folder.
  CPaintManagerUI::SetResourcePath(QString(CASTORA_SKIN_DIR).toStdWString());
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(CASTORA_SKIN_DIR)) {
    if (entry.path().extension() != ".xml") continue;
    ++files;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    QFile in(QString::fromStdString(entry.path().string()));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&in);
    // Only the root element is read, to tell menus, which go through CreateMenu, from windows,
    // which go through the builder.
    ASSERT_TRUE(xml.readNextStartElement());
    const std::wstring file = QString::fromStdString(name).toStdWString();
    if (xml.name() == QLatin1String("Menu")) {
      CMenuWnd* menu = CMenuWnd::CreateMenu(file, POINT{0, 0}, nullptr);
      ASSERT_NE(menu, nullptr);
      menu->GetMenu()->close();
      continue;
    }
    CPaintManagerUI manager;
    std::string error;
    std::vector<std::string> problems;
    EXPECT_TRUE(CDialogBuilder::Create(file, &anyControl, &manager, &error, &problems)) << error;
    // Any listed problem fails the test, even when the skin loads.
    EXPECT_EQ(problems, std::vector<std::string>{});
  }
  // Guards against an empty or wrong skin folder passing with nothing checked.
  EXPECT_GT(files, 0);
  // The tray menu offers what the main window acts on.
  CMenuWnd* tray = CMenuWnd::CreateMenu(L"ui_TrayMenu.xml", POINT{0, 0}, nullptr);
  ASSERT_NE(tray, nullptr);
  QStringList names;
  for (QAction* a : tray->GetMenu()->actions()) names << a->objectName();
  // Object names in order; these are the item names a click would report to the main window.
  EXPECT_EQ(names, (QStringList{"windowsWnd", "software", "menu_exit"}));
  tray->GetMenu()->close();
}

}  // namespace
