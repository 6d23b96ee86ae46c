/*
 * Checks AppendQuery and HttpRequest. AppendQuery is tested purely on strings; the HttpRequest
 * tests send to a DevServer on a local port and read back what it received, with Sent wrapping one
 * request and confirming that the server saw exactly one more. Failures must surface when the
 * returned task is waited on, not from the call itself.
 */
#include "common/HttpRequest.h"

#include <gtest/gtest.h>

#include "common/TextConvert.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"

namespace {

using namespace std::chrono_literals;

TEST(AppendQuery, BuildsTheQuery) {
  const std::map<std::string, std::string> idPwd = {{"pwd", "x"}, {"id", "a b"}};
  struct Case {
    const char* url;
    std::map<std::string, std::string> params;
    const char* want;
  };
  // With parameters, blanks and line breaks are removed from the URL, pairs follow key order,
  // spaces become + and other special bytes %XX, and a trailing ? or & is not doubled.
  const Case cases[] = {
      {"h/p", {}, "h/p"},
      {"h /p\t", {}, "h /p\t"},  // an empty map leaves even blanks alone
      {"h/p", idPwd, "h/p?id=a+b&pwd=x"},
      {"h/p?v=2", idPwd, "h/p?v=2&id=a+b&pwd=x"},
      {"h/p?", idPwd, "h/p?id=a+b&pwd=x"},
      {"h/p?v=2&", idPwd, "h/p?v=2&id=a+b&pwd=x"},
      {" h/ p\r\n?v=2", idPwd, "h/p?v=2&id=a+b&pwd=x"},
      {"?h/p", idPwd, "?h/p?id=a+b&pwd=x"},  // a "?" in first place does not count
      {"?h?v=1", idPwd, "?h?v=1&id=a+b&pwd=x"},
      {"h/p", {{"k", "\xD6\xB1&="}}, "h/p?k=%D6%B1%26%3D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(AppendQuery(c.url, c.params), c.want);
  }
}

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server_.Start(), ""); }

  std::wstring Host() const { return L"127.0.0.1:" + std::to_wstring(server_.port()); }

  // Sends and returns what the server saw.
  DevServer::Request Sent(const std::wstring& url, const std::wstring& token = L"",
                          const std::wstring& method = L"GET") {
    // Counting before and after shows this call made exactly one request.
    size_t before = server_.Requests().size();
    HttpRequest(url, token, method, L"").get();
    auto requests = server_.Requests();
    EXPECT_EQ(requests.size(), before + 1);
    // An empty Request, when the server saw nothing, keeps the caller's checks from reading past
    // the end.
    return requests.empty() ? DevServer::Request{} : requests.back();
  }

  DevServer server_;
};

TEST_F(HttpRequestTest, SplitsHostAndPathAndKeepsTheQuery) {
  struct Case {
    std::wstring url;
    const char* target;
  };
  // No scheme means http, the scheme matches in any case, an empty path becomes /, and the query
  // passes unchanged, %41 included.
  const Case cases[] = {
      {Host() + L"/a/b?x=1&y=%41", "/a/b?x=1&y=%41"},
      {Host(), "/"},
      {L"http://" + Host(), "/"},
      {L"HTTP://" + Host() + L"/z", "/z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.url));
    DevServer::Request r = Sent(c.url);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, "");
    // Content-Type is application/json even on a GET without a body.
    EXPECT_EQ(r.headers["Content-Type"], "application/json");
  }
}

TEST_F(HttpRequestTest, PostOnlyForPostInAnyCase) {
  const std::pair<std::wstring, const char*> cases[] = {
      {L"post", "POST"}, {L"POST", "POST"}, {L"Post", "POST"}, {L"put", "GET"}, {L"", "GET"}};
  for (const auto& [method, want] : cases) {
    SCOPED_TRACE(WideToUtf8(method));
    EXPECT_EQ(Sent(Host() + L"/m", L"", method).method, want);
  }
  HttpRequest(Host() + L"/b", L"", L"post", L"{\"直播\":1}").get();
  // The wide body reaches the server as UTF-8.
  EXPECT_EQ(server_.Requests().back().body, "{\"直播\":1}");
}

TEST_F(HttpRequestTest, AuthorizationOnlyWithAToken) {
  DevServer::Request with = Sent(Host() + L"/t", L"Bearer abc");
  EXPECT_EQ(with.headers["Authorization"], "Bearer abc");
  DevServer::Request without = Sent(Host() + L"/t");
  // An empty token means no Authorization header at all, not an empty one.
  EXPECT_EQ(without.headers.count("Authorization"), 0u);
}

TEST_F(HttpRequestTest, FailuresArriveThroughTheTask) {
  // None of these throws out of HttpRequest itself.
  auto badUri = HttpRequest(L"http://127.0.0.1:1/a b|{}", L"", L"GET", L"");
  EXPECT_THROW(badUri.get(), web::uri_exception);

  // A free port has no listener, so the connection is refused.
  int closed = testsupport::FreeTcpPort();
  auto refused = HttpRequest(L"127.0.0.1:" + std::to_wstring(closed) + L"/", L"", L"GET", L"");
  EXPECT_THROW(refused.get(), web::http::http_exception);

  // The secure scheme is kept in capitals too: a plain server cannot complete the handshake.
  auto tls = HttpRequest(L"HTTPS://" + Host() + L"/s", L"", L"GET", L"");
  EXPECT_THROW(tls.get(), web::http::http_exception);
  // None of the three reached the server as a request.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpRequestTest, ASlowServerTimesOut) {
  // The slow account delays its reply by 5000 ms, far past the 300 ms limit set next.
  ASSERT_EQ(server_.Configure(R"({"accounts":[{"user":"slow","fault":{"delayMs":5000}}]})"), "");
  SetHttpRequestTimeout(300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto slow = HttpRequest(Host() + L"/v1/live/publish?id=slow", L"", L"GET", L"");
  EXPECT_THROW(slow.get(), web::http::http_exception);
  // Four seconds is below the 5000 ms delay, so the throw came from the timeout and not from a
  // reply.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  // Restores the longer limit so later requests are not cut off at 300 ms.
  SetHttpRequestTimeout(30s);
}

}  // namespace
