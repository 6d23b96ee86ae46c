// The update check: asks the update service for the newest version and, when it is newer and the
// presenter agrees, starts the updater beside the program with the download address, Castora's
// process id and a file path in a private temporary folder. The login window runs it automatically
// at start-up, the upgrade tab's button on demand (only then are "up to date" and a failed check
// reported).
// Threads: CheckForUpdate runs on the UI thread (it reads the configuration); the reply is taken
// on a cpprestsdk task thread, which hands the comparison, the message boxes and the updater's
// start to the UI thread through Services::runOnUi. Every failure of the request or the reply is
// logged and dropped there, so no exception is ever left in a task.
#pragma once

#include <cpprest/http_client.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

class CUpdateCheck {
 public:
  // How a check ended, for its caller and its log.
  enum class Result {
    kFailed,    // no usable reply: service down, status not 200, no JSON object, a non-text member
    kUpToDate,  // nothing newer (a manual check told the presenter so)
    kDeclined,  // a newer version, and the presenter said no
    kStarted,   // the updater was started
    kNotStarted,  // a newer version that could not be started (no usable address, no updater)
    kAbandoned,   // the reply came when the UI that was to handle it was gone
  };

  // What the check reaches beyond itself. An empty member takes its default.
  struct Services {
    // The request's address and "tag". Default, read when the check starts: the configuration's
    // UPDATE_URL and UPDATE_TAG.
    std::string updateUrl;
    std::string updateTag;
    // The version sent as "ver" and compared with the reply's. Default: the build's.
    std::string ownVersion;
    // Where the updater is looked for (UTF-8, absolute). Default: the program's folder.
    std::string programDir;
    // Where the private temporary folder is made. Default: $TMPDIR, else /tmp.
    std::string tempRoot;
    // Runs the reply's handling where boxes may be shown; false when it was dropped. Default: the
    // UI thread, through the check's window (dropped once that window is gone).
    std::function<bool(std::function<void()>)> runOnUi;
    // A message box (MB_* type); returns IDOK, IDYES or IDNO. Default: the skin toolkit's, modal
    // to the check's window.
    std::function<UINT(const std::wstring& text, const std::wstring& caption, UINT type)>
        messageBox;
    // Starts the program at an absolute path with the arguments after argv[0]; false with the
    // reason in error. Default: posix_spawn, the child reaped.
    std::function<bool(const std::string& path, const std::vector<std::string>& args,
                       std::string& error)>
        launch;
  };
  // The updater's file name in the program's folder.
  static constexpr const char* kUpdaterName = "zelUpdate";

  // The reply's handling reaches the UI thread through window (the main window), unless services
  // name another way.
  explicit CUpdateCheck(HWND window, Services services = {});

  // Sends the request and returns at once. The returned task completes when the check has ended,
  // its boxes answered; nothing needs to wait for it, and this object may go before it ends (the
  // check carries what it needs).
  pplx::task<Result> CheckForUpdate(bool automatic);

  // Compares two versions of up to four dotted numbers, one number at a time (a missing number,
  // or text that is none, counts 0): negative when a is older than b, 0 when equal.
  static int CompareVersions(std::string_view a, std::string_view b);
  // The file name the updater is to download to: the last non-empty segment of the address's
  // path (never its query), only for an https address with a host, and only when it is a plain
  // name of [A-Za-z0-9._-], 1 to 100 characters, other than "." and "..".
  static std::optional<std::string> DownloadFileName(const std::string& url);

 private:
  struct Reply {
    std::string ver;
    std::string url;
  };
  struct Completion;

  static std::optional<Reply> TakeReply(pplx::task<web::http::http_response>& task);
  // Tells the presenter, where boxes may be shown, that the check failed; the check ends once the
  // box is answered. False when the box could not be handed on.
  static bool ReportFailure(const std::shared_ptr<const Services>& services,
                            const std::shared_ptr<Completion>& completion);
  static Result OnCheckUpdateReply(const Services& services, bool automatic,
                                   const std::string& ownVersion, const Reply& reply);
  static Result LaunchUpdater(const Services& services, const std::wstring& url);

  std::shared_ptr<const Services> services_;
};
