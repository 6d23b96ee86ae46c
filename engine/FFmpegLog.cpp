// The engine's FFmpeg log dispatcher; see FFmpegLog.h. The callback may run on several threads at
// once: the file, its first opening and the secrets are reached only under one never-destroyed
// lock, so a line is never interleaved with another and threads logging during exit find it alive.
#include "engine/FFmpegLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "common/AppConfig.h"
#include "engine/DataAnalysis.h"
#include "engine/LogWriter.h"

namespace {

// The encoder-line parser reads one line of x264's per-frame statistics; longer lines are cut.
constexpr size_t kParseLineSize = 256;
constexpr char kFileName[] = "ffmpeglog.txt";
constexpr char kRedacted[] = "***";
// How FFmpeg may rewrite a play path before it prints it: "KEY.flv" is sent as "KEY", and
// "KEY.mp4" or "KEY.f4v" as "mp4:KEY.mp4".
constexpr const char* kPlayPathSuffixes[] = {".flv", ".mp4", ".f4v"};
constexpr char kMp4Prefix[] = "mp4:";
// Query values shorter than this are not hidden on their own (the query as a whole still is): no
// key is that short, and hiding "1" or "on" everywhere would blank out half of every line.
constexpr size_t kMinValueSecret = 4;

struct State {
  std::mutex lock;
  FILE* file = nullptr;           // guarded by lock; open until the process ends
  std::set<std::string> secrets;  // guarded by lock
};

State& Shared() {
  static State* state = new State;  // never destroyed: FFmpeg may log during exit
  return *state;
}

// Replaces every occurrence of each secret, the longest first so that a secret containing another
// is hidden whole.
void RedactLocked(const std::set<std::string>& secrets, std::string* text) {
  std::vector<const std::string*> order;
  for (const std::string& s : secrets) order.push_back(&s);
  std::sort(order.begin(), order.end(),
            [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* secret : order) {
    for (size_t at = text->find(*secret); at != std::string::npos;
         at = text->find(*secret, at + sizeof kRedacted - 1)) {
      text->replace(at, secret->size(), kRedacted);
    }
  }
}

// Opens the file on the first message of the process; a failure leaves it closed, and the next
// message tries again.
FILE* OpenLocked(State& state) {
  if (state.file != nullptr) return state.file;
  std::string folder = LogWriter::LogFolder();
  if (folder.empty()) return nullptr;
  mkdir(folder.c_str(), 0755);  // an existing folder is fine
  // O_NOFOLLOW: a planted symbolic link must not make the engine empty another file. The lines may
  // hold addresses and settings, so only the user reads them.
  int fd = open(FFmpegLog::FilePath().c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  fchmod(fd, 0600);  // an earlier file of the name may have been readable by others
  state.file = fdopen(fd, "w");
  if (state.file == nullptr) close(fd);
  return state.file;
}

std::string Prefix() {
  auto now = std::chrono::system_clock::now();
  time_t seconds = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  struct tm tm {};
  localtime_r(&seconds, &tm);
  return FormatString("I:%4d-%02d-%02d %02d:%02d:%02d ms:%03d:", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

void Callback(void* /*avcl*/, int level, const char* format, va_list args) {
  if (format == nullptr) return;
  DataAnalysis* stats = DataAnalysis::Instance();
  if (level == AV_LOG_DEBUG) {
    char line[kParseLineSize];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    stats->ParseEncoderLine(line);
  }
  AppConfig* config = stats->m_pAppConfig.load();
  if (config == nullptr || config->FFMPEG_LOG == 0) return;

  std::string text = FormatStringV(format, args);  // copies the list itself
  State& state = Shared();
  std::lock_guard lock(state.lock);
  FILE* file = OpenLocked(state);
  if (file == nullptr) return;
  RedactLocked(state.secrets, &text);
  std::string line = Prefix() + text;
  fwrite(line.data(), 1, line.size(), file);
  fflush(file);
}

}  // namespace

void FFmpegLog::Install() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&Callback); });
}

void FFmpegLog::AddSecrets(const std::vector<std::string>& texts) {
  State& state = Shared();
  std::lock_guard lock(state.lock);
  for (const std::string& text : texts) {
    if (!text.empty()) state.secrets.insert(text);
  }
}

std::string FFmpegLog::FilePath() { return LogWriter::LogFolder() + "/" + kFileName; }

std::vector<std::string> FFmpegLog::PublishSecrets(const std::string& url) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& text) {
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  };
  // A query and each of its values: the key may ride in any of them.
  auto addQuery = [&add](const std::string& query) {
    add(query);
    for (size_t start = 0; start <= query.size();) {
      size_t end = std::min(query.find('&', start), query.size());
      std::string pair = query.substr(start, end - start);
      if (size_t eq = pair.find('=');
          eq != std::string::npos && pair.size() - eq - 1 >= kMinValueSecret)
        add(pair.substr(eq + 1));
      start = end + 1;
    }
  };
  // A play path as given and as FFmpeg prints it: without the ".flv" it strips before sending,
  // and without the suffix or "mp4:" prefix it reads as a media type.
  auto addPlayPath = [&add](const std::string& path) {
    add(path);
    std::string bare = path.rfind(kMp4Prefix, 0) == 0 ? path.substr(sizeof kMp4Prefix - 1) : path;
    add(bare);
    for (const char* suffix : kPlayPathSuffixes) {
      size_t n = strlen(suffix);
      if (bare.size() > n && bare.compare(bare.size() - n, n, suffix) == 0)
        add(bare.substr(0, bare.size() - n));
    }
  };

  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = url.find('/', start);
  std::string authority = url.substr(start, slash == std::string::npos ? slash : slash - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) add(authority.substr(0, at));
  if (slash == std::string::npos) return out;
  // The first path segment is the application, which may carry a query of its own
  // ("live?vhost=..."); the rest, query included, is the play path.
  size_t app = url.find('/', slash + 1);
  std::string application = url.substr(slash + 1, app == std::string::npos ? app : app - slash - 1);
  if (size_t query = application.find('?'); query != std::string::npos)
    addQuery(application.substr(query + 1));
  if (app == std::string::npos) return out;
  std::string playPath = url.substr(app + 1);
  size_t query = playPath.find('?');
  std::string name = playPath.substr(0, query);
  addPlayPath(playPath);
  // FFmpeg may take more segments into the application when the play path has several; the last
  // segment is the play path then.
  if (size_t last = name.rfind('/'); last != std::string::npos)
    addPlayPath(playPath.substr(last + 1));
  if (query != std::string::npos) addQuery(playPath.substr(query + 1));
  return out;
}
