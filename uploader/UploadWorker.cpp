// The upload worker's three phases over libcurl. Runs on one worker thread; every curl handle,
// header list and form has an owner, so each early return is clean.
#include "uploader/UploadWorker.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "uploader/FaultpostCore.h"

namespace {

constexpr int kReportTries = 6;
constexpr int kErrorLogTries = 5;
// After this many empty replies the error log is sent without the description, in case the
// description is what the service cannot take.
constexpr int kErrorLogTriesWithDescription = 3;
// Replies are only looked at, never kept: this much is read of each.
constexpr size_t kMaxReplyBytes = 64 * 1024;

constexpr const char* kReportAgent = "Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)";
constexpr const char* kErrorLogAgent = "Faultpost";
constexpr const char* kUploadAgent = "Plimo User Agent v1.0";

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
struct MimeFree {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using MimePtr = std::unique_ptr<curl_mime, MimeFree>;
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

struct Reply {
  CURLcode code = CURLE_FAILED_INIT;
  long status = 0;
  std::string body;
};

size_t CollectReply(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t bytes = size * count;
  if (body->size() < kMaxReplyBytes)
    body->append(data, std::min(bytes, kMaxReplyBytes - body->size()));
  return bytes;
}

SlistPtr Headers(std::initializer_list<const char*> lines) {
  curl_slist* list = nullptr;
  for (const char* line : lines) {
    curl_slist* grown = curl_slist_append(list, line);
    if (grown == nullptr) break;
    list = grown;
  }
  return SlistPtr(list);
}

// A handle with the settings every request shares: time limits, no signals (we are one thread of
// several), and the reply gathered into reply.body.
CurlPtr NewRequest(const std::string& url, const char* agent, long timeoutMs,
                   const UploadSettings& settings, Reply& reply) {
  CurlPtr curl(curl_easy_init());
  if (!curl) return curl;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, agent);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, CollectReply);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  return curl;
}

void Perform(CURL* curl, Reply& reply) {
  reply.code = curl_easy_perform(curl);
  if (reply.code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
}

// The error-log request: a GET whose non-empty reply ends the phase. A transport error ends it
// too, at once.
bool SendErrorLog(const UploadJob& job, const UploadSettings& settings, int& tries) {
  if (job.UploadUrl.empty()) return false;
  std::string description = job.description;
  for (tries = 1; tries <= kErrorLogTries; ++tries) {
    if (tries > kErrorLogTriesWithDescription) description.clear();
    Reply reply;
    std::string parameter =
        ErrorLogParameter(job.uin, description, job.ExeName, job.station, job.ToolVersion);
    CurlPtr curl = NewRequest("", kErrorLogAgent, settings.requestTimeoutMs, settings, reply);
    if (!curl) return false;
    CurlText escaped(
        curl_easy_escape(curl.get(), parameter.data(), static_cast<int>(parameter.size())));
    if (!escaped) return false;
    std::string url = job.UploadUrl + "?parameter=" + escaped.get();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    Perform(curl.get(), reply);
    if (reply.code != CURLE_OK) return false;
    if (!reply.body.empty()) return true;
  }
  tries = kErrorLogTries;
  return false;
}

// Zips the dump, uploads the ZIP and deletes the dump once the service took it with a 2xx status.
// The ZIP is a copy and always goes; the dump stays whenever it did not reach the service.
void UploadDump(const UploadJob& job, const UploadSettings& settings, UploadOutcome& outcome) {
  if (!IsUploadableDump(job.DumpFilePath, job.programDir, job.ExeName)) return;
  if (settings.dumpUploadUrl.empty()) return;
  size_t slash = job.DumpFilePath.rfind('/');
  std::string folder = job.DumpFilePath.substr(0, slash);
  std::string name = job.DumpFilePath.substr(slash + 1);
  std::string base = name.substr(0, name.rfind('.'));

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string zipPath =
      folder + "/" + ZipName(job.ExeName, job.ToolVersion, job.station, local, job.uin);
  if (!ZipOneFile(zipPath, job.DumpFilePath)) return;
  struct stat st {};
  if (stat(zipPath.c_str(), &st) != 0 || st.st_size == 0) {
    unlink(zipPath.c_str());
    return;
  }
  outcome.zipped = true;

  Reply reply;
  long timeoutMs = settings.uploadBaseTimeoutMs +
                   static_cast<long>(st.st_size * 1000 / settings.uploadBytesPerSecond);
  CurlPtr curl = NewRequest(settings.dumpUploadUrl, kUploadAgent, timeoutMs, settings, reply);
  MimePtr form(curl ? curl_mime_init(curl.get()) : nullptr);
  curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
  // The file's own name only: its folder would tell the service the user's home and account.
  if (part != nullptr && curl_mime_name(part, "upfile") == CURLE_OK &&
      curl_mime_filedata(part, zipPath.c_str()) == CURLE_OK &&
      curl_mime_filename(part, (zipPath.substr(zipPath.rfind('/') + 1)).c_str()) == CURLE_OK &&
      curl_mime_type(part, "application/zip") == CURLE_OK) {
    SlistPtr headers = Headers({"Cache-Control: no-cache", "Pragma: no-cache"});
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form.get());
    Perform(curl.get(), reply);
  }
  unlink(zipPath.c_str());
  if (reply.code != CURLE_OK) return;
  outcome.uploadStatus = reply.status;
  if (reply.status < 200 || reply.status > 299) return;
  outcome.dumpDeleted = unlink(job.DumpFilePath.c_str()) == 0;
  unlink((folder + "/" + base + ".rpt").c_str());  // a report beside the dump, when there is one
}

}  // namespace

bool PostJson(const std::string& url, const std::string& body, const UploadSettings& settings,
              int& tries) {
  for (tries = 1; tries <= kReportTries; ++tries) {
    Reply reply;
    CurlPtr curl = NewRequest(url, kReportAgent, settings.requestTimeoutMs, settings, reply);
    if (!curl) continue;
    SlistPtr headers = Headers({"Content-Type:application/json", "Accept: */*"});
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Perform(curl.get(), reply);
    if (reply.code == CURLE_OK && reply.status >= 200 && reply.status <= 206) return true;
  }
  tries = kReportTries;
  return false;
}

bool PostDumpJson(const std::string& report, const UploadSettings& settings, int& tries) {
  return PostJson(settings.collectUrl, report, settings, tries);
}

UploadOutcome UploadThreadProc(const UploadJob& job, const UploadSettings& settings) {
  UploadOutcome outcome;
  outcome.collected = PostDumpJson(job.report, settings, outcome.collectTries);
  outcome.errorLogged = SendErrorLog(job, settings, outcome.errorLogTries);
  UploadDump(job, settings, outcome);
  return outcome;
}
