// The update check's request, the taking of its reply on a task thread, and the offer and the
// updater's start wherever Services::runOnUi runs them (the UI thread in the program).
#include "app/UpdateCheck.h"

#include <cpprest/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "app/skin/Dialogs.h"
#include "app/skin/Messages.h"
#include "common/AppConfig.h"
#include "common/FileUtil.h"
#include "common/HttpRequest.h"
#include "common/TextConvert.h"
#include "common/TextUtil.h"
#include "platform/log/PlatformLog.h"
#include "platform/process/ProcessLauncher.h"

namespace {

using Result = CUpdateCheck::Result;

// The texts of the boxes the check shows; kUpToDateCaption also heads the failure box in
// ReportFailure.
constexpr const wchar_t* kUpToDateText = L"当前系统为最新版本!";
constexpr const wchar_t* kUpToDateCaption = L"系统提醒";
constexpr const wchar_t* kOfferText = L"检测到新版本,是否更新？";
constexpr const wchar_t* kOfferCaption = L"软件更新";
constexpr const wchar_t* kNoUpdaterText = L"检测到新版本,但找不到更新程序：";
constexpr const wchar_t* kNotStartedText = L"更新程序无法启动：";
constexpr const wchar_t* kFailedText = L"检查更新失败,请检查网络后重试！";

// The file name ends up in a path and on the updater's command line: a plain name, kept short.
constexpr size_t kMaxFileName = 100;

// Splits a dotted version into its numbers, each piece read by StringToInt: "2.10.3" gives {2, 10,
// 3}, and an empty version gives no numbers. The last piece is taken with dot at npos, so substr's
// count runs to the end of the text.
std::vector<int32_t> VersionNumbers(std::string_view version) {
  std::vector<int32_t> numbers;
  if (version.empty()) return numbers;
  for (size_t start = 0;;) {
    const size_t dot = version.find('.', start);
    numbers.push_back(StringToInt(version.substr(start, dot - start)));
    if (dot == std::string_view::npos) return numbers;
    start = dot + 1;
  }
}

// True only for a regular file that this process may execute (stat follows links); a folder or a
// missing path gives false.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A folder only this user can enter, under a name nobody can guess beforehand: the updater's
// download goes there, and the updater removes it.
std::string MakePrivateFolder(std::string root, std::string& error) {
  // With no root given, the standard temporary directory is used, and /tmp when that fails or
  // comes back empty.
  if (root.empty()) {
    std::error_code ec;
    root = std::filesystem::temp_directory_path(ec).string();
    if (ec || root.empty()) root = "/tmp";
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Trailing slashes were trimmed first, so "/tmp/" gives "/tmp/castora-update-XXXXXX"; mkdtemp
  // replaces the six X in place and creates the folder with mode 0700.
  std::string name = root + "/castora-update-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    // On failure the reason is the root plus the errno text, and the empty result tells the caller
    // that no folder exists.
    error = root + ": " + std::error_code(errno, std::generic_category()).message();
    return "";
  }
  return name;
}

}  // namespace

// Completes the check's task with its result; a check whose handling was dropped before it ran
// (the UI gone) completes as abandoned when the last holder lets go.
struct CUpdateCheck::Completion {
  pplx::task_completion_event<Result> event;
  void Finish(Result result) const { event.set(result); }  // only the first result counts
  // Runs when the last lambda holding the completion is destroyed. After Finish this set changes
  // nothing, so kAbandoned shows only when no result was given, as when runOnUi dropped the
  // handling.
  ~Completion() { event.set(Result::kAbandoned); }
};

// Fills every empty service with its default. window is captured by value, so the defaults reach
// the skin toolkit without this object.
CUpdateCheck::CUpdateCheck(HWND window, Services services) {
  if (services.ownVersion.empty()) services.ownVersion = GetExeVersion();
  if (services.programDir.empty()) services.programDir = WideToUtf8(GetExeDir());
  if (!services.runOnUi) {
    services.runOnUi = [window](std::function<void()> fn) {
      return skin::RunOnUi(window, std::move(fn));
    };
  }
  if (!services.messageBox) {
    // Modal to the window that asked, so a second click cannot stack a second box.
    services.messageBox = [window](const std::wstring& text, const std::wstring& caption,
                                   UINT type) {
      return skin::MessageBox(window, text, caption, type);
    };
  }
  if (!services.launch) {
    services.launch = [](const std::string& path, const std::vector<std::string>& args,
                         std::string& error) {
      return platform::LaunchDetached(path, args, error) > 0;
    };
  }
  // Frozen as const and shared: each check's callbacks hold their own reference, so this object
  // may be destroyed while a check is under way.
  services_ = std::make_shared<const Services>(std::move(services));
}

pplx::task<Result> CUpdateCheck::CheckForUpdate(bool automatic) {
  const AppConfig& config = *AppConfig::GetInstance();
  // An empty override falls back to the configuration, which is read here on the calling thread.
  const std::string& url = services_->updateUrl.empty() ? config.UPDATE_URL : services_->updateUrl;
  const std::string& tag = services_->updateTag.empty() ? config.UPDATE_TAG : services_->updateTag;
  // Copied so that the reply's handling compares against the version that was sent.
  const std::string own = services_->ownVersion;
  // The map orders the keys: "tag" goes first, then "ver".
  const std::string address = AppendQuery(url, {{"ver", own}, {"tag", tag}});

  // The returned task follows this event. The completion travels with the callbacks, so whichever
  // path ends the check sets it.
  auto completion = std::make_shared<Completion>();
  pplx::task<Result> done = pplx::create_task(completion->event);
  std::shared_ptr<const Services> services = services_;
  // The continuation runs on a task thread: it takes the reply there and hands only the comparison
  // and the boxes to runOnUi.
  HttpRequest(Utf8ToWide(address), L"", L"GET", L"")
      .then([services, automatic, own, completion](pplx::task<web::http::http_response> task) {
        std::optional<Reply> reply = TakeReply(task);
        if (!reply) {
          // The presenter who asked hears that the check failed; the automatic one stays silent.
          if (!automatic && ReportFailure(services, completion)) return;
          // Reached by an automatic check, or when the failure box could not be handed on.
          completion->Finish(Result::kFailed);
          return;
        }
        try {
          // The reply is copied into the lambda. If runOnUi drops it, the completion loses its
          // last holder and the task ends as kAbandoned.
          services->runOnUi([services, automatic, own, reply = *reply, completion] {
            Result result = Result::kFailed;
            // An exception from the boxes or the launch is logged and the check ends as kFailed,
            // so none escapes the UI callback.
            try {
              result = OnCheckUpdateReply(*services, automatic, own, reply);
            } catch (const std::exception& e) {
              PLATFORM_LOG_INFO("CUpdateCheck::OnCheckUpdateReply", "%s", e.what());
            }
            completion->Finish(result);
          });
        } catch (const std::exception& e) {
          PLATFORM_LOG_INFO("CUpdateCheck::CheckForUpdate", "reply not handed on: %s", e.what());
        }
      });
  return done;
}

bool CUpdateCheck::ReportFailure(const std::shared_ptr<const Services>& services,
                                 const std::shared_ptr<Completion>& completion) {
  try {
    // runOnUi's answer decides the path. True means the box will be shown and the completion
    // finishes once it is answered; false sends the caller on to finish with kFailed at once.
    return services->runOnUi([services, completion] {
      services->messageBox(kFailedText, kUpToDateCaption, skin::MB_OK | skin::MB_ICONWARNING);
      completion->Finish(Result::kFailed);
    });
  } catch (const std::exception& e) {
    PLATFORM_LOG_INFO("CUpdateCheck::ReportFailure", "not shown: %s", e.what());
  }
  return false;
}

std::optional<CUpdateCheck::Reply> CUpdateCheck::TakeReply(
    pplx::task<web::http::http_response>& task) {
  constexpr const char* kMethod = "CUpdateCheck::TakeReply";
  try {
    // get rethrows any failure of the request itself, which the catch below turns into no reply.
    web::http::http_response response = task.get();
    if (response.status_code() != web::http::status_codes::OK) {
      PLATFORM_LOG_INFO(kMethod, "update service answered HTTP %d",
                        static_cast<int>(response.status_code()));
      return std::nullopt;
    }
    // true ignores the content type, so JSON sent under another type is still read.
    const web::json::value body = response.extract_json(true).get();
    if (!body.is_object()) {
      PLATFORM_LOG_INFO(kMethod, "update service's reply is not a JSON object");
      return std::nullopt;
    }
    // A missing member counts as empty; one that is there must be text.
    Reply reply;
    // Each pair names a member and the field it fills: {"ver":"2.1"} gives ver "2.1" and an empty
    // url.
    for (auto [name, text] : {std::pair{"ver", &reply.ver}, std::pair{"url", &reply.url}}) {
      if (!body.has_field(name)) continue;
      const web::json::value& member = body.at(name);
      if (!member.is_string()) {
        PLATFORM_LOG_INFO(kMethod, "update service's \"%s\" is not text", name);
        return std::nullopt;
      }
      *text = member.as_string();
    }
    return reply;
  } catch (const std::exception& e) {
    PLATFORM_LOG_INFO(kMethod, "update check failed: %s", e.what());
  }
  return std::nullopt;
}

Result CUpdateCheck::OnCheckUpdateReply(const Services& services, bool automatic,
                                        const std::string& ownVersion, const Reply& reply) {
  PLATFORM_LOG_INFO("CUpdateCheck::OnCheckUpdateReply", "own version %s, offered %s",
                    ownVersion.c_str(), reply.ver.c_str());
  // Only an offered version newer than our own leads on; equal or older counts as up to date. For
  // example, own "2.1" against offered "2.1.0" compares 0.
  if (CompareVersions(ownVersion, reply.ver) < 0) {
    return LaunchUpdater(services, Utf8ToWide(reply.url));
  }
  if (!automatic) services.messageBox(kUpToDateText, kUpToDateCaption, skin::MB_OK);
  return Result::kUpToDate;
}

Result CUpdateCheck::LaunchUpdater(const Services& services, const std::wstring& url) {
  constexpr const char* kMethod = "CUpdateCheck::LaunchUpdater";
  // An empty address ends the check without any box.
  if (url.empty()) return Result::kNotStarted;
  const std::string address = WideToUtf8(url);
  // The address is checked before the updater and before the offer, so no box offers an update
  // that cannot start.
  const std::optional<std::string> fileName = DownloadFileName(address);
  if (!fileName) {
    PLATFORM_LOG_INFO(kMethod, "download address refused: %s", AddressForLog(address).c_str());
    return Result::kNotStarted;
  }
  const std::string updater = services.programDir + "/" + kUpdaterName;
  if (!IsExecutableFile(updater)) {
    PLATFORM_LOG_INFO(kMethod, "no updater at %s", updater.c_str());
    services.messageBox(kNoUpdaterText + Utf8ToWide(updater), kOfferCaption,
                        skin::MB_OK | skin::MB_ICONWARNING);
    return Result::kNotStarted;
  }
  // Any answer but Yes declines. Nothing has been created yet.
  if (services.messageBox(kOfferText, kOfferCaption, skin::MB_YESNO | skin::MB_ICONINFORMATION) !=
      skin::IDYES) {
    return Result::kDeclined;
  }

  std::string error;
  // The folder is made only after Yes, so a declined offer leaves nothing behind.
  const std::string folder = MakePrivateFolder(services.tempRoot, error);
  if (!folder.empty()) {
    // The updater gets the address, this process's id and the file's full path inside the private
    // folder, e.g. -f /tmp/castora-update-a1B2c3/setup.bin.
    const std::vector<std::string> args = {
        "-u", address, "-p", std::to_string(::getpid()), "-f", folder + "/" + *fileName};
    if (services.launch(updater, args, error)) {
      PLATFORM_LOG_INFO(kMethod, "updater started for %s", AddressForLog(address).c_str());
      return Result::kStarted;
    }
    ::rmdir(folder.c_str());  // still empty: nobody else knows of it
  }
  // Reached when either the folder or the launch failed; error carries the reason from
  // MakePrivateFolder or from launch.
  PLATFORM_LOG_INFO(kMethod, "updater not started: %s", error.c_str());
  services.messageBox(kNotStartedText + Utf8ToWide(error), kOfferCaption,
                      skin::MB_OK | skin::MB_ICONERROR);
  return Result::kNotStarted;
}

// Pads the shorter list with zeros, so "1.2" equals "1.2.0". Numbers compare as integers, so
// CompareVersions("1.9", "1.10") finds 9 < 10 and returns -1.
int CUpdateCheck::CompareVersions(std::string_view a, std::string_view b) {
  std::vector<int32_t> left = VersionNumbers(a);
  std::vector<int32_t> right = VersionNumbers(b);
  const size_t count = std::max(left.size(), right.size());
  left.resize(count, 0);
  right.resize(count, 0);
  for (size_t i = 0; i < count; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

std::optional<std::string> CUpdateCheck::DownloadFileName(const std::string& url) {
  web::uri uri;
  try {
    // An address that web::uri cannot parse is refused, never passed to the updater.
    uri = web::uri(url);
  } catch (const web::uri_exception&) {
    return std::nullopt;
  }
  std::string scheme = uri.scheme();
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "https" || uri.host().empty()) return std::nullopt;
  const std::string& path = uri.path();
  // Trailing slashes are skipped. For "/files/setup.bin/", end is the last "n" at 15 and the
  // previous slash is at 6, so the name is "setup.bin". A path that is empty or only slashes has
  // no name.
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::nullopt;
  const size_t slash = path.rfind('/', end);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string name = path.substr(start, end + 1 - start);
  // Length and the dot names are checked first; then each character must pass IsPlainNameChar.
  if (name.size() > kMaxFileName || name == "." || name == "..") return std::nullopt;
  for (char c : name) {
    if (!IsPlainNameChar(c)) return std::nullopt;
  }
  return name;
}
