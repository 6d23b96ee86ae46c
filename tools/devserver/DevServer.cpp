// The development server's request handling. Handlers run on cpprestsdk's listener threads; the
// delayed and held replies are answered by the server's one reply thread. All state is reached
// through Impl::mutex_.
#include "tools/devserver/DevServer.h"

#include <arpa/inet.h>
#include <cpprest/http_listener.h>
#include <cpprest/json.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "common/TextConvert.h"

namespace {

using web::http::http_request;
using web::http::status_code;
using web::json::value;
using Clock = std::chrono::steady_clock;

// A delay that only the server's stop ends.
constexpr int kHoldUntilStop = std::numeric_limits<int>::max();

// Another program may take a port between our probe and our bind: try a few.
constexpr int kBindAttempts = 5;

// How long a stop waits for the answers still being written (a client that does not read holds
// one up until then).
constexpr std::chrono::seconds kStopWriteDeadline{5};

// A configured misbehaviour for one service. AnswerFault checks status first, so a fault with both
// status 503 and a contentType answers a bare 503. delayMs is also read on the normal path, so it
// postpones ordinary replies even when no status or contentType is set.
struct Fault {
  int status = 0;           // answer with this HTTP status and an empty body
  std::string contentType;  // with body: answer 200 with this raw body
  std::string body;
  int delayMs = 0;  // answer only after this long
};

// One login the server accepts. It is matched on the UTF-8 user name after the client's id has
// been converted from CP936.
struct Account {
  std::string user;      // UTF-8
  std::string password;  // UTF-8
  std::string refuse;    // non-empty: the login is refused with this text
  Fault fault;
  value reply = value::object();  // members that replace the defaults of the reply
};

// What the update service answers: the newest version and its download address, or a fault.
struct UpdateOffer {
  // Offered when the configuration has no "update" object or that object has no string "ver".
  std::string ver = "0.0.0.0";
  std::string url;
  Fault fault;
};

// Where accepted logins are told to publish. Each member keeps its default unless the "rtmp"
// object gives a value of the right JSON type.
struct RtmpPoint {
  std::string host = "127.0.0.1";
  int port = 1935;
  std::string app = "live";
};

// Only a JSON string is taken. A missing member, or one of another type such as a number, gives
// the fallback.
std::string StringMember(const value& object, const char* name, const std::string& fallback = "") {
  return object.has_string_field(name) ? object.at(name).as_string() : fallback;
}

// Numbers that are not exact 32-bit integers, such as 1.5 or 3e10, give the fallback rather than a
// truncated value.
int IntMember(const value& object, const char* name, int fallback) {
  if (!object.has_number_field(name) || !object.at(name).as_number().is_int32()) return fallback;
  return object.at(name).as_number().to_int32();
}

// Without a "fault" object every member stays zero or empty, which AnswerFault reads as "no
// fault".
Fault FaultMember(const value& object) {
  Fault fault;
  if (!object.has_object_field("fault")) return fault;
  const value& f = object.at("fault");
  fault.status = IntMember(f, "status", 0);
  fault.contentType = StringMember(f, "contentType");
  fault.body = StringMember(f, "body");
  fault.delayMs = IntMember(f, "delayMs", 0);
  return fault;
}

// The service's own check of the password digest, independent of the client's MD5 code.
std::string Md5HexOf(const std::string& bytes) {
  // Sized for any digest. EVP_Digest writes the real length into size, which is 16 for MD5.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two lowercase hex digits, high nibble first, so 0xA3 gives "a3" and a
  // 16-byte digest gives 32 characters.
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

// A loopback port the kernel just handed out (the listener cannot be asked which port it got).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0 from the zero-initialisation, so bind lets the kernel choose a port and
  // getsockname reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::string bytes;
};

// Only A–Z change and every other byte, including UTF-8, is kept. The result therefore has the
// same length as the input, so positions found in it are valid in the original.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The value of name="..." (or name=token) among a header's parameters.
std::string HeaderParameter(const std::string& header, const std::string& name) {
  // Parameter names are matched case-insensitively in the lowered copy, but the value is cut from
  // the original header at the same position, so its case is kept. This matters for boundaries.
  std::string lower = LowerAscii(header);
  for (size_t at = lower.find(name + "="); at != std::string::npos;
       at = lower.find(name + "=", at + 1)) {
    // In `form-data; filename="x"; name="upfile"`, a search for "name" first hits inside
    // "filename". That hit follows an 'e' and is skipped, and the next hit follows a space and is
    // taken.
    if (at > 0 && lower[at - 1] != ' ' && lower[at - 1] != ';') continue;  // "filename" for "name"
    size_t start = at + name.size() + 1;
    // A quoted value runs to the next quote, or to the end of the header when that quote is
    // missing.
    if (start < header.size() && header[start] == '"') {
      size_t end = header.find('"', start + 1);
      return header.substr(start + 1,
                           end == std::string::npos ? std::string::npos : end - start - 1);
    }
    // An unquoted value runs to the next ';'. When there is none, find returns npos and substr
    // takes the rest of the header.
    return header.substr(start, header.find(';', start) - start);
  }
  return "";
}

// Splits a multipart/form-data body at its boundary; stops at the first malformed part.
std::vector<FormPart> ParseMultipart(const std::string& contentType, const std::string& body) {
  std::vector<FormPart> parts;
  // Example: `multipart/form-data; boundary=XyZ` gives the delimiter "--XyZ".
  std::string boundary = HeaderParameter(contentType, "boundary");
  if (boundary.empty()) return parts;
  const std::string delimiter = "--" + boundary;
  size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    // Right after a delimiter, CRLF means a part follows. "--" or anything else ends the parse
    // with the parts gathered so far.
    if (body.compare(at, 2, "\r\n") != 0) break;  // "--" closes the body
    size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string::npos) break;
    // The CRLF before the next delimiter belongs to that delimiter, so it is not part of the
    // part's bytes. For `--b\r\nContent-Disposition: form-data;
    // name="upfile"\r\n\r\nDATA\r\n--b--`, the bytes are "DATA".
    size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
    if (next == std::string::npos) break;
    FormPart part;
    // Headers start after the delimiter's CRLF. An empty header block, where the blank line
    // directly follows, gives no headers.
    std::string headers = headersEnd > at + 2 ? body.substr(at + 2, headersEnd - at - 2) : "";
    for (size_t line = 0; line < headers.size();) {
      size_t end = headers.find("\r\n", line);
      std::string text = headers.substr(line, end - line);
      std::string lower = LowerAscii(text);
      // rfind with position 0 is a prefix test. Done on the lowered line, it makes header names
      // case-insensitive.
      if (lower.rfind("content-disposition:", 0) == 0) {
        part.name = HeaderParameter(text, "name");
        part.fileName = HeaderParameter(text, "filename");
      } else if (lower.rfind("content-type:", 0) == 0) {
        // The value after the colon, with its leading spaces removed. Trailing spaces are kept.
        part.contentType = text.substr(text.find(':') + 1);
        part.contentType.erase(0, part.contentType.find_first_not_of(' '));
      }
      line = end == std::string::npos ? headers.size() : end + 2;
    }
    part.bytes = body.substr(headersEnd + 4, next - headersEnd - 4);
    parts.push_back(std::move(part));
    // next points at the CRLF before the delimiter. Skipping 2 lands on the delimiter itself,
    // which the loop head then steps over.
    at = next + 2;
  }
  return parts;
}

// The publish host as the program rebuilds it (publish prefix followed by domain), split at the
// host's last dot so that the domain keeps its leading ".", with the port when it is not RTMP's.
std::pair<std::string, std::string> SplitPublishHost(const RtmpPoint& rtmp) {
  std::string host = rtmp.host;
  std::string port = rtmp.port == 1935 ? "" : ":" + std::to_string(rtmp.port);
  size_t dot = host.rfind('.');
  if (dot == std::string::npos || dot == 0) return {host, port};
  return {host.substr(0, dot), host.substr(dot) + port};
}

}  // namespace

class DevServer::Impl {
 public:
  // Stopping here joins the reply thread and closes the listener before the members they use are
  // destroyed.
  ~Impl() { Stop(); }

  // Everything is parsed into locals first. A malformed document or an account without a user
  // therefore returns an error and leaves the previous configuration in place.
  std::string Configure(const std::string& text) {
    try {
      value config = value::parse(text);
      std::vector<Account> accounts;
      if (config.has_array_field("accounts")) {
        for (const value& a : config.at("accounts").as_array()) {
          Account account;
          account.user = StringMember(a, "user");
          account.password = StringMember(a, "password");
          account.refuse = StringMember(a, "refuse");
          if (a.has_object_field("reply")) account.reply = a.at("reply");
          account.fault = FaultMember(a);
          if (account.user.empty()) return "an account without a user name";
          accounts.push_back(std::move(account));
        }
      }
      RtmpPoint rtmp;
      if (config.has_object_field("rtmp")) {
        const value& r = config.at("rtmp");
        rtmp.host = StringMember(r, "host", rtmp.host);
        rtmp.port = IntMember(r, "port", rtmp.port);
        rtmp.app = StringMember(r, "app", rtmp.app);
      }
      std::string appKey;
      if (config.has_object_field("analytics")) {
        appKey = StringMember(config.at("analytics"), "appKey");
      }
      UpdateOffer update;
      if (config.has_object_field("update")) {
        const value& u = config.at("update");
        update.ver = StringMember(u, "ver", update.ver);
        update.url = StringMember(u, "url");
        update.fault = FaultMember(u);
      }
      // All four sections are replaced together, and a section missing from the text returns to
      // its defaults. The analytics mode, echo, crash scripts and recorded requests are not
      // touched.
      std::lock_guard lock(mutex_);
      accounts_ = std::move(accounts);
      rtmp_ = rtmp;
      appKey_ = appKey;
      update_ = std::move(update);
      return "";
    } catch (const std::exception& e) {
      // value::parse throws on malformed JSON, and the message is passed back to the caller.
      return std::string("configuration: ") + e.what();
    }
  }

  std::string Start(int port) {
    // Starting again first drops any running listener and its reply thread.
    Stop();
    std::string error;
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
      // A fixed port gets one try, because failure breaks out of the loop. Port 0 or below asks
      // the kernel for a fresh port on each of the kBindAttempts tries.
      int tryPort = port > 0 ? port : FreePort();
      auto listener = std::make_unique<web::http::experimental::listener::http_listener>(
          "http://127.0.0.1:" + std::to_string(tryPort));
      listener->support([this](http_request req) { Handle(std::move(req)); });
      try {
        // get() waits for the bind and rethrows its failure, so a taken port lands in the catch.
        listener->open().get();
      } catch (const std::exception& e) {
        error = e.what();
        if (port > 0) break;
        continue;
      }
      std::lock_guard lock(mutex_);
      listener_ = std::move(listener);
      port_ = tryPort;
      // stopping_ is cleared so HoldOrReply holds requests again. The reply thread starts only
      // after the listener is open and stored.
      stopping_ = false;
      replier_ = std::thread(&Impl::ReplyLoop, this);
      return "";
    }
    // Carries the message from the last failed attempt.
    return "cannot listen: " + error;
  }

  void Stop() {
    std::unique_ptr<web::http::experimental::listener::http_listener> listener;
    {
      std::lock_guard lock(mutex_);
      // Stopping a server that never started, or one already stopped, does nothing. port_ keeps
      // its last value.
      if (!listener_) return;
      stopping_ = true;
      // Moving the listener out makes concurrent or later Stop calls return at the check above.
      listener = std::move(listener_);
    }
    // The reply thread sees stopping_, answers every held request with 503 and returns, so the
    // join cannot wait on a hold that has no deadline.
    wake_.notify_all();
    replier_.join();
    // The listener closes its connections' sockets from this thread while their own threads may
    // be starting a write on them, which crashes cpprestsdk: let every answer, the held ones just
    // given among them, be written first.
    {
      std::unique_lock lock(replies_->lock);
      // Waits until every counted write has completed, or until kStopWriteDeadline passes. After
      // the deadline the close goes ahead anyway.
      replies_->done.wait_for(lock, kStopWriteDeadline, [&] { return replies_->writing == 0; });
    }
    try {
      listener->close().get();
    } catch (...) {
      // Closing a listener whose connections already failed: nothing left to do.
    }
  }

  int port() const {
    std::lock_guard lock(mutex_);
    return port_;
  }

  void SetAnalyticsMode(AnalyticsMode mode) {
    std::lock_guard lock(mutex_);
    analyticsMode_ = mode;
  }

  void SetEcho(bool on) {
    std::lock_guard lock(mutex_);
    echo_ = on;
  }

  // Returns a copy taken under the lock, so the caller gets a snapshot that later requests do not
  // change.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::vector<Params> AnalyticsCalls() const {
    std::lock_guard lock(mutex_);
    return analyticsCalls_;
  }

  void ScriptCrashReplies(CrashService service, std::vector<CrashReply> replies) {
    std::lock_guard lock(mutex_);
    // Replaces that service's script. Each later request to the service takes the front entry, and
    // once the script is empty the default reply is used.
    crashScripts_[service].assign(replies.begin(), replies.end());
  }

  std::vector<std::string> CrashReports() const {
    std::lock_guard lock(mutex_);
    return crashReports_;
  }

  std::vector<std::string> ErrorLogs() const {
    std::lock_guard lock(mutex_);
    return errorLogs_;
  }

  std::vector<UploadedFile> DumpUploads() const {
    std::lock_guard lock(mutex_);
    return dumpUploads_;
  }

 private:
  // A reply waiting for its time. when == time_point::max() means it waits until the server stops.
  struct Held {
    Clock::time_point when;
    http_request request;
    status_code status;
    std::string body;
    std::string contentType;
  };

  void Handle(http_request req) {
    // An upload is binary: its bytes are taken as they are, never read as text.
    if (req.request_uri().path() == kDumpUploadPath) {
      // Serve runs in the continuation once the whole body has arrived. If reading fails, get()
      // throws and the client gets a 500 when the connection still allows it.
      req.extract_vector().then([this, req](pplx::task<std::vector<unsigned char>> body) {
        try {
          std::vector<unsigned char> bytes = body.get();
          Serve(req, std::string(bytes.begin(), bytes.end()));
        } catch (const std::exception& e) {
          Reply(req, web::http::status_codes::InternalError, e.what(), "text/plain");
        }
      });
      return;
    }
    // Passing true makes cpprestsdk read the body as text whatever the request's Content-Type
    // says.
    req.extract_string(true).then([this, req](pplx::task<std::string> body) {
      try {
        Serve(req, body.get());
      } catch (const std::exception& e) {
        // A client that went away while we read or answered.
        Reply(req, web::http::status_codes::InternalError, e.what(), "text/plain");
      }
    });
  }

  // Answers req. Every answer ends its connection: after it, the listener never starts reading a
  // next request on it that a stop could close under it.
  void Reply(http_request req, status_code status, const std::string& body,
             const std::string& contentType) {
    web::http::http_response response(status);
    response.set_body(body, contentType);
    // Together with the comment above: since every answer closes its connection, no connection is
    // left idle for a stop to close under it.
    response.headers().add(web::http::header_names::connection, "close");
    // The completion holds its own reference to the counter. This keeps the counter alive even if
    // Stop stopped waiting and the Impl is destroyed before the write finishes.
    std::shared_ptr<Replies> replies = replies_;
    auto written = [replies] {
      {
        std::lock_guard lock(replies->lock);
        --replies->writing;
      }
      replies->done.notify_all();
    };
    {
      std::lock_guard lock(replies->lock);
      // The answer is counted before it starts, so Stop's wait can never miss a write in progress.
      ++replies->writing;
    }
    try {
      // The completion runs whether the write succeeded or failed, so each increment is matched by
      // exactly one decrement.
      req.reply(response).then([written](pplx::task<void> done) {
        try {
          done.get();
        } catch (...) {
          // The client closed the connection before the answer: nothing to tell.
        }
        written();
      });
    } catch (...) {
      // A synchronous throw means no completion will run, so the count is released here.
      written();  // the request was answered already
    }
  }

  void Serve(http_request req, const std::string& body) {
    Request seen;
    seen.method = req.method();
    const web::uri& uri = req.request_uri();
    // For example, "/login?id=a&pwd=b". The query is appended only when it is present.
    seen.target = uri.path() + (uri.query().empty() ? "" : "?" + uri.query());
    for (const auto& [name, headerValue] : req.headers()) seen.headers[name] = headerValue;
    seen.body = body;
    {
      std::lock_guard lock(mutex_);
      // Recorded before dispatch, so unknown paths, faulted services and rejected calls all appear
      // in Requests().
      requests_.push_back(seen);
    }
    if (uri.path() == kLoginPath && req.method() == web::http::methods::GET) {
      ServeLogin(req, ParseForm(uri.query()));
    } else if (uri.path() == kCollectPath && req.method() == web::http::methods::POST) {
      ServeCrash(req, CrashService::kCollect, body, "");
    } else if (uri.path() == kErrorLogPath && req.method() == web::http::methods::GET) {
      auto query = ParseForm(uri.query());
      // Only the decoded "parameter" query value is kept as the error log text.
      ServeCrash(req, CrashService::kErrorLog, query["parameter"], "");
    } else if (uri.path() == kDumpUploadPath && req.method() == web::http::methods::POST) {
      ServeCrash(req, CrashService::kDumpUpload, body, req.headers().content_type());
    } else if (uri.path() == kUpdatePath && req.method() == web::http::methods::GET) {
      ServeUpdate(req, ParseForm(uri.query()));
    } else if (uri.path() == kAnalyticsPath) {
      Params params = ParseForm(uri.query());
      if (req.method() == web::http::methods::POST) {
        // Members of a POSTed form override query members with the same name.
        for (auto& [k, v] : ParseForm(body)) params[k] = v;
      }
      ServeAnalytics(req, params);
    } else {
      // A path with the wrong method also lands here. A GET to the dump-upload path was still read
      // as binary by Handle.
      Reply(req, web::http::status_codes::NotFound, "not found", "text/plain");
    }
  }

  void ServeLogin(http_request req, const Params& query) {
    std::wstring wideUser;
    auto id = query.find("id");
    auto pwd = query.find("pwd");
    // An id that is not valid CP936 leaves the user empty, which the check below answers with Flag
    // 101.
    std::string user = id != query.end() && Cp936ToWide(id->second, wideUser) ? WideToUtf8(wideUser)
                                                                              : std::string();
    std::string digest = pwd != query.end() ? pwd->second : std::string();

    std::unique_lock lock(mutex_);
    const Account* account = nullptr;
    for (const Account& a : accounts_) {
      // With duplicate user names, the last configured account wins.
      if (a.user == user) account = &a;
    }
    // The account's fault comes before the password check, so any login attempt for that user gets
    // the fault.
    if (account && AnswerFault(lock, req, account->fault)) return;
    value reply = value::object();
    std::string password;
    // The password is hashed as CP936 bytes, the same encoding the id arrives in. An ASCII
    // password is unchanged by the conversion.
    if (account) WideToCp936(Utf8ToWide(account->password), password);
    // The digest must equal the lowercase 32-digit hex exactly. An uppercase digest is refused
    // with 101.
    if (!account || user.empty() || digest != Md5HexOf(password)) {
      reply["Flag"] = value::number(101);
      reply["FlagString"] = value::string("用户名或密码错误");
    } else if (!account->refuse.empty()) {
      reply["Flag"] = value::number(102);
      reply["FlagString"] = value::string(account->refuse);
    } else {
      reply = AcceptedReply(*account);
    }
    if (echo_) {
      std::printf("login %s: Flag %d\n", user.c_str(), reply.at("Flag").as_integer());
      std::fflush(stdout);
    }
    // The account's delayMs also postpones successful and refused replies. An unknown user is
    // answered at once.
    HoldOrReply(lock, req, account ? account->fault.delayMs : 0, web::http::status_codes::OK,
                reply.serialize(), "application/json; charset=utf-8");
  }

  // The accepted reply: the publish point on the configured RTMP server and a full set of
  // settings, each as the text the program expects, then the account's own members over them.
  value AcceptedReply(const Account& account) const {
    auto [pubUrlPub, domain] = SplitPublishHost(rtmp_);
    // A string "stream" in the account's reply renames the stream in both the play URL and the
    // "stream" member.
    std::string stream = StringMember(account.reply, "stream", account.user);
    std::string hostPort = rtmp_.host + ":" + std::to_string(rtmp_.port);
    value reply = value::object();
    reply["Flag"] = value::number(100);
    reply["FlagString"] = value::string("");
    const std::pair<const char*, std::string> texts[] = {
        {"dsc", "development account"},
        {"play_rtmp_url", "rtmp://" + hostPort + "/" + rtmp_.app + "/" + stream},
        {"play_hls_url", ""},
        {"PubUrlPub", pubUrlPub},
        {"PublishRoomInfo", rtmp_.app},
        {"stream", stream},
        {"PubWay", "rtmp"},
        {"StrKey", ""},
        {"Domain", domain},
        {"strUserID", "1"},
        {"Uin", "1001"},
        {"ChatUrl", ""},
        {"MaxOutResolution", "1920*1080"},
        {"ADSampleRate", "44100"},
        {"ADChannels", "2"},
        {"ADBitperSample", "16"},
        {"ADBitRate", "64"},
        {"VDIntervalSecond", "2"},
        {"BFrameCount", "0"},
        {"VD_method", "cbr"},
        {"VDFPS", "12"},
        {"abrDqmin", "30"},
        {"VDBitRate", "800"},
        {"VBRQuality", "0"},
        {"VC_method", "cbr"},
        {"VCFPS", "25"},
        {"abrCqmin", "30"},
        {"VCBitRate", "600"},
        {"CQuality", "30"},
        {"VF_method", "cbr"},
        {"VFFPS", "25"},
        {"abrFqmin", "30"},
        {"VFBitRate", "800"},
        {"VBRFQuality", "30"},
    };
    // Numeric settings are sent as JSON strings, such as "44100", not as numbers.
    for (const auto& [name, text] : texts) reply[name] = value::string(text);
    // Account members are written last, so they can override any default, including Flag.
    for (const auto& [name, member] : account.reply.as_object()) reply[name] = member;
    return reply;
  }

  void ServeUpdate(http_request req, const Params& query) {
    std::unique_lock lock(mutex_);
    // The check is printed before the fault is applied, so faulted checks are echoed too.
    if (echo_) {
      auto tag = query.find("tag");
      auto ver = query.find("ver");
      std::printf("update check tag=%s ver=%s: offers %s\n",
                  tag != query.end() ? tag->second.c_str() : "",
                  ver != query.end() ? ver->second.c_str() : "", update_.ver.c_str());
      std::fflush(stdout);
    }
    if (AnswerFault(lock, req, update_.fault)) return;
    value reply = value::object();
    reply["ver"] = value::string(update_.ver);
    reply["url"] = value::string(update_.url);
    HoldOrReply(lock, req, update_.fault.delayMs, web::http::status_codes::OK, reply.serialize(),
                "application/json; charset=utf-8");
  }

  void ServeAnalytics(http_request req, const Params& params) {
    std::unique_lock lock(mutex_);
    // kHoldUntilStop as the delay makes HoldOrReply queue the request with no deadline. The call
    // is neither recorded nor answered before Stop.
    if (analyticsMode_ == AnalyticsMode::kHang) {
      // Held until the server stops, which answers every held request with 503.
      HoldOrReply(lock, req, kHoldUntilStop, web::http::status_codes::ServiceUnavailable, "",
                  "text/plain");
      return;
    }
    if (analyticsMode_ == AnalyticsMode::kFail) {
      lock.unlock();
      Reply(req, web::http::status_codes::InternalError, R"({"result":"Error"})",
            "application/json");
      return;
    }
    auto key = params.find("app_key");
    // The key is checked only when one is configured. Rejected calls stay out of analyticsCalls_
    // but remain in requests_.
    if (!appKey_.empty() && (key == params.end() || key->second != appKey_)) {
      lock.unlock();
      Reply(req, web::http::status_codes::BadRequest, R"({"result":"App does not exist"})",
            "application/json");
      return;
    }
    analyticsCalls_.push_back(params);
    if (echo_) {
      std::string line;
      for (const auto& [k, v] : params) line += (line.empty() ? "" : " ") + k + "=" + v;
      std::printf("analytics %s\n", line.c_str());
      std::fflush(stdout);
    }
    lock.unlock();
    Reply(req, web::http::status_codes::OK, R"({"result":"Success"})", "application/json");
  }

  // Records what a crash service received, then answers from its script or normally.
  void ServeCrash(http_request req, CrashService service, const std::string& content,
                  const std::string& contentType) {
    std::unique_lock lock(mutex_);
    const char* what = "crash report";
    if (service == CrashService::kCollect) {
      crashReports_.push_back(content);
    } else if (service == CrashService::kErrorLog) {
      errorLogs_.push_back(content);
      what = "error log";
    } else {
      what = "dump upload";
      // Only parts named "upfile" are kept, one upload each. Other form fields are dropped.
      for (FormPart& part : ParseMultipart(contentType, content)) {
        if (part.name == "upfile") {
          dumpUploads_.push_back({part.fileName, part.contentType, std::move(part.bytes)});
        }
      }
    }
    if (echo_) {
      std::printf("%s: %zu bytes\n", what, content.size());
      std::fflush(stdout);
    }
    // Default replies: error logs get a small JSON body, and the other services get the plain text
    // "OK".
    CrashReply reply{200, service == CrashService::kErrorLog ? R"({"result":"ok"})" : "OK", false};
    // operator[] creates an empty script for a service that never had one, so the default reply is
    // used.
    std::deque<CrashReply>& script = crashScripts_[service];
    if (!script.empty()) {
      reply = script.front();
      script.pop_front();
    }
    // Scripted and default replies are both sent as text/plain. A held scripted reply ends as 503
    // when the server stops.
    HoldOrReply(lock, req, reply.hold ? kHoldUntilStop : 0, static_cast<status_code>(reply.status),
                reply.body, "text/plain");
  }

  // Answers with the configured fault, if there is one: a bare status, or 200 with a raw body.
  bool AnswerFault(std::unique_lock<std::mutex>& lock, http_request req, const Fault& fault) {
    if (fault.status != 0) {
      HoldOrReply(lock, req, fault.delayMs, fault.status, "", "text/plain");
      return true;
    }
    if (!fault.contentType.empty()) {
      HoldOrReply(lock, req, fault.delayMs, web::http::status_codes::OK, fault.body,
                  fault.contentType);
      return true;
    }
    return false;
  }

  void HoldOrReply(std::unique_lock<std::mutex>& lock, http_request req, int delayMs,
                   status_code status, const std::string& body, const std::string& contentType) {
    // A delay of zero or less, or a stop already under way, answers at once. This means nothing is
    // queued after the reply thread has drained held_.
    if (delayMs > 0 && !stopping_) {
      auto when = delayMs == kHoldUntilStop ? Clock::time_point::max()
                                            : Clock::now() + std::chrono::milliseconds(delayMs);
      // Waking the reply thread lets it recompute its wait, since this entry may now be the
      // earliest.
      held_.push_back({when, req, status, body, contentType});
      lock.unlock();
      // Every path out of this method leaves mutex_ unlocked.
      wake_.notify_all();
      return;
    }
    lock.unlock();
    Reply(req, status, body, contentType);
  }

  // Answers delayed requests when their time comes, and every held one when the server stops.
  void ReplyLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::vector<Held> due;
      auto next = Clock::time_point::max();
      for (auto it = held_.begin(); it != held_.end();) {
        // On stop, every entry is due, whatever its time.
        if (stopping_ || it->when <= Clock::now()) {
          due.push_back(std::move(*it));
          it = held_.erase(it);
        } else {
          next = std::min(next, it->when);
          ++it;
        }
      }
      if (!due.empty()) {
        // The flag is read once, so a whole batch gets the same status. On stop, every entry gets
        // 503 regardless of its configured status.
        bool stopping = stopping_;
        // Replies are sent without mutex_, so handlers can keep queuing and recording while
        // answers are written.
        lock.unlock();
        for (Held& h : due) {
          Reply(h.request, stopping ? web::http::status_codes::ServiceUnavailable : h.status,
                h.body, h.contentType);
        }
        lock.lock();
        // Rescans from the start, because time has passed and new entries may have arrived.
        continue;
      }
      // Reached on stop only once held_ is empty, so no held request is left unanswered.
      if (stopping_) return;
      if (next == Clock::time_point::max()) {
        // Nothing is timed, so only a new entry or a stop wakes the thread. A spurious wakeup just
        // leads to another scan.
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
  }

  // Guards the configuration, the records, held_, stopping_, port_ and listener_. The write count
  // has its own lock in Replies.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Account> accounts_;
  RtmpPoint rtmp_;
  std::string appKey_;
  UpdateOffer update_;
  AnalyticsMode analyticsMode_ = AnalyticsMode::kAccept;
  bool echo_ = false;
  std::vector<Request> requests_;
  std::vector<Params> analyticsCalls_;
  // Per-service queues of scripted replies, consumed from the front.
  std::map<CrashService, std::deque<CrashReply>> crashScripts_;
  std::vector<std::string> crashReports_;
  std::vector<std::string> errorLogs_;
  std::vector<UploadedFile> dumpUploads_;
  std::vector<Held> held_;
  // Answers being written; shared with their completions, which may come after a stop gave up.
  struct Replies {
    std::mutex lock;
    std::condition_variable done;
    int writing = 0;  // guarded by lock
  };
  // Shared with each write's completion. The const pointer never changes, so reading it needs no
  // lock.
  const std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
  // True from the start of Stop until the next successful Start.
  bool stopping_ = false;
  int port_ = 0;
  std::unique_ptr<web::http::experimental::listener::http_listener> listener_;
  std::thread replier_;
};

DevServer::DevServer() : impl_(std::make_unique<Impl>()) {}
DevServer::~DevServer() = default;
std::string DevServer::Configure(const std::string& configJson) {
  return impl_->Configure(configJson);
}
std::string DevServer::Start(int port) { return impl_->Start(port); }
void DevServer::Stop() { impl_->Stop(); }
int DevServer::port() const { return impl_->port(); }
// Before the first Start the port is 0, so the URL ends in ":0".
std::string DevServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string DevServer::LoginUrl() const { return BaseUrl() + kLoginPath + "?v=2"; }
std::string DevServer::UpdateUrl() const { return BaseUrl() + kUpdatePath; }
void DevServer::SetAnalyticsMode(AnalyticsMode mode) { impl_->SetAnalyticsMode(mode); }
void DevServer::SetEcho(bool on) { impl_->SetEcho(on); }
std::vector<DevServer::Request> DevServer::Requests() const { return impl_->Requests(); }
std::vector<DevServer::Params> DevServer::AnalyticsCalls() const { return impl_->AnalyticsCalls(); }
void DevServer::ScriptCrashReplies(CrashService service, std::vector<CrashReply> replies) {
  impl_->ScriptCrashReplies(service, std::move(replies));
}
std::vector<std::string> DevServer::CrashReports() const { return impl_->CrashReports(); }
std::vector<std::string> DevServer::ErrorLogs() const { return impl_->ErrorLogs(); }
std::vector<DevServer::UploadedFile> DevServer::DumpUploads() const { return impl_->DumpUploads(); }
std::string DevServer::CollectUrl() const { return BaseUrl() + kCollectPath; }
std::string DevServer::ErrorLogUrl() const { return BaseUrl() + kErrorLogPath; }
std::string DevServer::DumpUploadUrl() const { return BaseUrl() + kDumpUploadPath; }

// Example: "a%2Bb+c" decodes to "a+b c". A '%' not followed by two hex digits, as in "%zz" or a
// trailing "%4", is kept literally.
std::string DevServer::FormDecode(const std::string& text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      // The pair of hex digits becomes one byte, so "%E4" gives byte 0xE4. Multi-byte text is left
      // in whatever encoding the client used.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Example: "id=a&pwd=&x&&id=b" gives id "b" and pwd "" and x "". The empty pair is skipped, and
// the later duplicate overwrites the earlier one.
DevServer::Params DevServer::ParseForm(const std::string& text) {
  Params params;
  size_t start = 0;
  // The "<=" makes the loop read the pair after the last '&'. A trailing '&' leaves an empty pair,
  // which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Names are decoded like values, so "a%20b=1" is stored under "a b".
      std::string name = FormDecode(pair.substr(0, eq));
      params[name] = eq == std::string::npos ? "" : FormDecode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return params;
}
