/*
 * Checks CountlyManager against a local DevServer that accepts analytics calls for app key key-1:
 * which incomplete settings make Start refuse with a reason, and what every recorded event
 * carries. The fixture starts the server and points config_ at it; each test starts a manager with
 * a store file in a temporary folder, waits until the events reach the server and reads them back
 * through EventsOf. Start has to succeed before RecordEvent sends anything, and Stop ends the
 * session.
 */
#include "common/CountlyManager.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include "common/AppConfig.h"
#include "common/FileUtil.h"
#include "common/SystemInfo.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;
using web::json::value;

struct Event {
  std::string key;
  std::map<std::string, std::string> seg;
};

// Only calls with an events parameter hold events; it is a JSON array whose segmentation values
// are all read as strings, kept in the order the server got them.
std::vector<Event> EventsOf(const DevServer& server) {
  std::vector<Event> out;
  for (const auto& call : server.AnalyticsCalls()) {
    auto it = call.find("events");
    if (it == call.end()) continue;
    value events = value::parse(it->second);
    for (const auto& e : events.as_array()) {
      Event ev{e.at("key").as_string(), {}};
      for (const auto& [k, v] : e.at("segmentation").as_object()) ev.seg[k] = v.as_string();
      out.push_back(ev);
    }
  }
  return out;
}

class CountlyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server takes only app key key-1, the key set on config_ below.
    ASSERT_EQ(server_.Configure(R"({"analytics":{"appKey":"key-1"}})"), "");
    ASSERT_EQ(server_.Start(), "");
    config_.COUNTLY_KEY = "key-1";
    config_.COUNTLY_URL = "http://127.0.0.1";
    config_.COUNTLY_PORT = server_.port();
  }

  // Every manager in a test uses the same store path, so events left queued by an earlier manager
  // would be sent by a later one.
  std::wstring Store() const { return Utf8ToWide(tmp_ / "countly_log.sqlite"); }

  TempDir tmp_;
  DevServer server_;
  AppConfig config_;
};

TEST_F(CountlyManagerTest, IncompleteSettingsSwitchRecordingOff) {
  struct Case {
    const char* key;
    const char* url;
    int32_t port;
    const wchar_t* reason;
  };
  // A port of 0 and one above 65535 give the same reason; a non-http scheme is refused even with a
  // key and a port.
  const Case cases[] = {
      {"", "", 0, L"COUNTLY_KEY empty"},
      {"key-1", "", 0, L"COUNTLY_URL empty"},
      {"key-1", "http://127.0.0.1", 0, L"COUNTLY_PORT empty"},
      {"key-1", "http://127.0.0.1", 70000, L"COUNTLY_PORT empty"},
      {"key-1", "ftp://127.0.0.1", 21, L"COUNTLY_URL invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.reason));
    CountlyManager manager;
    manager.RecordEvent("Before", 1);  // before Start: nothing, and no failure
    AppConfig config = config_;
    config.COUNTLY_KEY = c.key;
    config.COUNTLY_URL = c.url;
    config.COUNTLY_PORT = c.port;
    EXPECT_EQ(manager.Start(Store(), &config), c.reason);
    // After a refused Start this must not queue anything either.
    manager.RecordEvent("After", 1);
    manager.Stop();
  }
  // A working start on the same server afterwards shows that nothing from above was queued.
  CountlyManager manager;
  // Exactly one event, the CountlyStart that Start sends itself, shows that neither Before nor
  // After from the refused runs reached the store.
  ASSERT_EQ(manager.Start(Store(), &config_), L"");
  ASSERT_TRUE(WaitUntil([&] { return !EventsOf(server_).empty(); }, 20s));
  manager.Stop();
  auto events = EventsOf(server_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key, "CountlyStart");
}

TEST_F(CountlyManagerTest, EveryEventCarriesTheAccountAndItsMessage) {
  CountlyManager manager;
  ASSERT_EQ(manager.Start(Store(), &config_), L"");  // the record still has its defaults
  manager.RecordEvent("Plain", 1);
  // From here on the account fields come from this JSON, as the want table shows: _uin_ 77 and
  // _usr_ 主播 instead of 402 and empty.
  UserInfo::GetInstance()->FromJson(value::parse(R"({"Flag":100,"user":"主播","Uin":"77"})"));
  manager.RecordEvent("Narrow", std::string("LoginSuc"), 1);
  manager.RecordEvent("Wide", std::wstring(L"直播中"), 1);
  // Caller values for _usr_ and _uin_ are replaced by the account's, while other keys such as Host
  // pass through.
  manager.RecordEvent("Seg", {{"_usr_", "someone"}, {"_uin_", "1"}, {"Host", "h"}}, 1);
  // The message argument wins over a caller _msg_, even when the message is empty.
  manager.RecordEvent("NarrowSeg", std::string(""), {{"_msg_", "caller"}, {"a", "b"}}, 1);
  manager.RecordEvent("WideSeg", std::wstring(L"路径"), {{"path", "/tmp/x"}}, 2);
  // Seven is CountlyStart plus the six events recorded above.
  ASSERT_TRUE(WaitUntil([&] { return EventsOf(server_).size() == 7; }, 20s));
  manager.Stop();
  // Nothing is sent after Stop, which the size check on events below confirms.
  manager.RecordEvent("AfterStop", 1);

  auto calls = server_.AnalyticsCalls();
  // Device metrics travel with the first call; three are fixed strings, the others are compared
  // with the helpers that produce them.
  value metrics = value::parse(calls.front().at("metrics"));
  EXPECT_EQ(metrics.at("_os").as_string(), GetOsName());
  EXPECT_EQ(metrics.at("_os_version").as_string(), "10.22");
  EXPECT_EQ(metrics.at("_device").as_string(), "Zel");
  EXPECT_EQ(metrics.at("_resolution").as_string(), GetScreenResolution());
  EXPECT_EQ(metrics.at("_carrier").as_string(), "Free");
  EXPECT_EQ(metrics.at("_app_version").as_string(), GetExeVersion());
  // Stop ends the session, so the last call carries end_session.
  EXPECT_EQ(calls.back().count("end_session"), 1u);

  using Seg = std::map<std::string, std::string>;
  const std::pair<const char*, Seg> want[] = {
      {"CountlyStart", {{"_uin_", "402"}, {"_usr_", ""}}},
      {"Plain", {{"_uin_", "402"}, {"_usr_", ""}}},
      {"Narrow", {{"_uin_", "77"}, {"_usr_", "主播"}, {"_msg_", "LoginSuc"}}},
      {"Wide", {{"_uin_", "77"}, {"_usr_", "主播"}, {"_msg_", "直播中"}}},
      {"Seg", {{"_uin_", "77"}, {"_usr_", "主播"}, {"Host", "h"}}},
      {"NarrowSeg", {{"_uin_", "77"}, {"_usr_", "主播"}, {"_msg_", ""}, {"a", "b"}}},
      {"WideSeg", {{"_uin_", "77"}, {"_usr_", "主播"}, {"_msg_", "路径"}, {"path", "/tmp/x"}}},
  };
  auto events = EventsOf(server_);
  ASSERT_EQ(events.size(), std::size(want));
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(events[i].key, want[i].first);
    EXPECT_EQ(events[i].seg, want[i].second);
  }
}

}  // namespace
