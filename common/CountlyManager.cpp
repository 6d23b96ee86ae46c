// The analytics wrapper. RecordEvent reads only the atomic kit pointer and the published account
// identity, so it is safe on any thread; the kit queues the event for its own sending thread.
#include "common/CountlyManager.h"

#include "common/AppConfig.h"
#include "common/FileUtil.h"
#include "common/SystemInfo.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "platform/analytics/AnalyticsKit.h"

namespace {

// The device metrics the analytics server groups installations by; the fixed ones are what the
// deployment's dashboards were built around.
constexpr const char* kOsVersion = "10.22";
constexpr const char* kDevice = "Zel";
constexpr const char* kCarrier = "Free";

}  // namespace

CountlyManager* CountlyManager::GetInstance() {
  static CountlyManager* instance = new CountlyManager;  // never destroyed: used until exit
  return instance;
}

CountlyManager::CountlyManager() = default;

CountlyManager::~CountlyManager() { Stop(); }

std::wstring CountlyManager::Start(const std::wstring& storePath, const AppConfig* config) {
  std::lock_guard lock(lifeMutex_);
  if (!kit_) kit_ = std::make_unique<AnalyticsKit>();
  // Store paths are UTF-8 on this platform, whatever the code page of the texts.
  kit_->SetPath(WideToUtf8(storePath));
  kit_->SetMetrics(
      {GetOsName(), kOsVersion, kDevice, GetScreenResolution(), kCarrier, GetExeVersion()});
  active_ = nullptr;
  if (!config || config->COUNTLY_KEY.empty()) return L"COUNTLY_KEY empty";
  if (config->COUNTLY_URL.empty()) return L"COUNTLY_URL empty";
  if (config->COUNTLY_PORT < 1 || config->COUNTLY_PORT > 65535) return L"COUNTLY_PORT empty";
  if (!kit_->Start(config->COUNTLY_KEY, config->COUNTLY_URL, config->COUNTLY_PORT)) {
    return L"COUNTLY_URL invalid";
  }
  UserInfo::GetInstance()->PublishIdentity();
  active_ = kit_.get();
  RecordEvent("CountlyStart", 1);
  return L"";
}

void CountlyManager::Stop() {
  std::lock_guard lock(lifeMutex_);
  active_ = nullptr;
  if (kit_) kit_->Stop();
}

void CountlyManager::Record(const std::string& key, Segmentation segmentation,
                            const std::string* message, int32_t count) {
  AnalyticsKit* kit = active_;
  if (!kit) return;
  std::shared_ptr<const UserInfo::Identity> identity = UserInfo::PublishedIdentity();
  segmentation["_uin_"] = identity ? WideToAnsi(identity->uin) : std::string();
  segmentation["_usr_"] = identity ? WideToAnsi(identity->user) : std::string();
  if (message) segmentation["_msg_"] = *message;
  kit->RecordEvent(key, segmentation, count);
}

void CountlyManager::RecordEvent(const std::string& key, int32_t count) {
  Record(key, {}, nullptr, count);
}

void CountlyManager::RecordEvent(const std::string& key, const std::string& message,
                                 int32_t count) {
  Record(key, {}, &message, count);
}

void CountlyManager::RecordEvent(const std::string& key, const std::wstring& message,
                                 int32_t count) {
  std::string narrow = WideToAnsi(message);
  Record(key, {}, &narrow, count);
}

void CountlyManager::RecordEvent(const std::string& key, const Segmentation& segmentation,
                                 int32_t count) {
  Record(key, segmentation, nullptr, count);
}

void CountlyManager::RecordEvent(const std::string& key, const std::string& message,
                                 const Segmentation& segmentation, int32_t count) {
  Record(key, segmentation, &message, count);
}

void CountlyManager::RecordEvent(const std::string& key, const std::wstring& message,
                                 const Segmentation& segmentation, int32_t count) {
  std::string narrow = WideToAnsi(message);
  Record(key, segmentation, &narrow, count);
}
