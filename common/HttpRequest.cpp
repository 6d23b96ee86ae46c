// HttpRequest and AppendQuery. HttpRequest runs on the caller's thread and returns at once; the
// pipeline stage runs while cpprestsdk starts the request.
#include "common/HttpRequest.h"

#include <atomic>

#include "common/TextConvert.h"
#include "common/TextUtil.h"

namespace {

// cpprestsdk's own default; tests shorten it to show a slow server without waiting half a minute.
constexpr std::chrono::milliseconds kDefaultTimeout{30000};
std::atomic<int64_t> g_timeoutMs{kDefaultTimeout.count()};

bool StartsWithNoCase(const std::wstring& text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string AppendQuery(const std::string& url, const std::map<std::string, std::string>& params) {
  if (params.empty()) return url;
  std::string out = RemoveBlank(url);
  if (out.size() < 2 || out.find('?', 1) == std::string::npos) out += '?';
  if (out.back() != '?' && out.back() != '&') out += '&';
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) out += '&';
    first = false;
    out += key + "=" + UrlEncode(value);
  }
  return out;
}

pplx::task<web::http::http_response> HttpRequest(const std::wstring& url, const std::wstring& token,
                                                 const std::wstring& method,
                                                 const std::wstring& body) {
  try {
    std::wstring full = url;
    if (!StartsWithNoCase(full, L"http://") && !StartsWithNoCase(full, L"https://")) {
      full = L"http://" + full;
    }
    size_t schemeLength = StartsWithNoCase(full, L"https://") ? 8 : 7;
    // Base is scheme and host (with a port); the path keeps its query as it stands.
    std::wstring base = full;
    std::wstring path = L"/";
    size_t slash = full.find(L'/', schemeLength);
    if (slash != std::wstring::npos && slash > schemeLength) {
      base = full.substr(0, slash);
      path = full.substr(slash);
    }

    web::http::client::http_client_config config;
    config.set_timeout(std::chrono::milliseconds(g_timeoutMs.load()));
    auto client = std::make_shared<web::http::client::http_client>(WideToUtf8(base), config);
    std::string authorization = WideToUtf8(token);
    client->add_handler([authorization](web::http::http_request request,
                                        std::shared_ptr<web::http::http_pipeline_stage> next) {
      if (!authorization.empty()) request.headers().add("Authorization", authorization);
      return next->propagate(request);
    });

    web::http::http_request request(EqualsNoCase(method, L"post") ? web::http::methods::POST
                                                                  : web::http::methods::GET);
    request.set_request_uri(web::uri_builder(WideToUtf8(path)).to_uri());
    request.set_body(WideToUtf8(body), "application/json");
    // The client must outlive the request: the continuation holds it.
    return client->request(request).then(
        [client](web::http::http_response response) { return response; });
  } catch (...) {
    return pplx::task_from_exception<web::http::http_response>(std::current_exception());
  }
}

void SetHttpRequestTimeout(std::chrono::milliseconds timeout) { g_timeoutMs = timeout.count(); }
