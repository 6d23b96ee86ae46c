// The client library's HTTP request function (login, update check) and the query builder its
// callers use. Called on the UI thread; responses and the callers' continuations arrive on
// cpprestsdk's task threads.
#pragma once

#include <cpprest/http_client.h>

#include <chrono>
#include <map>
#include <string>

// Puts the parameters behind a URL: blanks removed from the URL, "?" added when it has none after
// its first character, "&" unless it already ends in "?" or "&", then key=UrlEncode(value) pairs
// in map order joined by "&". Keys are taken as they are. An empty map leaves the URL unchanged.
std::string AppendQuery(const std::string& url, const std::map<std::string, std::string>& params);

// Sends one request and hands back the pending response. A URL without "http://" or "https://"
// (any case) gets "http://". The method is POST when it is "post" in any case, else GET; the body
// goes as UTF-8 with the content type "application/json"; a non-empty token becomes the
// "Authorization" header. Never throws: a URL that is not a valid URI gives a task that fails
// with web::uri_exception; transport failures fail the task with web::http::http_exception. The
// caller must take the response (or its exception) from the task.
pplx::task<web::http::http_response> HttpRequest(const std::wstring& url, const std::wstring& token,
                                                 const std::wstring& method,
                                                 const std::wstring& body);

// Time-out of every later request; the library's 30 s unless a test shortens it.
void SetHttpRequestTimeout(std::chrono::milliseconds timeout);
