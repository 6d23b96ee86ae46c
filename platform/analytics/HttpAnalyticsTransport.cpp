// The analytics kit's HTTP(S) transport over cpprestsdk. Post runs on the kit's sending thread;
// Cancel comes from the thread that stops the kit.
#include <cpprest/http_client.h>

#include <mutex>

#include "platform/analytics/AnalyticsKit.h"

namespace {

// A stalled server must not hold the queue for long; a healthy one answers in well under this.
constexpr std::chrono::seconds kRequestTimeout{30};

class HttpAnalyticsTransport final : public IAnalyticsTransport {
 public:
  int Post(const std::string& url, const std::string& formBody) override {
    pplx::cancellation_token_source cancel;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return -1;
      current_ = cancel;
    }
    int status = -1;
    try {
      web::http::client::http_client_config config;
      config.set_timeout(kRequestTimeout);
      web::http::client::http_client client(url, config);
      web::http::http_response response =
          client
              .request(web::http::methods::POST, "", formBody, "application/x-www-form-urlencoded",
                       cancel.get_token())
              .get();
      status = response.status_code();
      response.content_ready().wait();
    } catch (...) {
      // Transport errors, time-outs and cancellation alike: no reply, the kit retries later.
    }
    return status;
  }

  void Cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    current_.cancel();
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  pplx::cancellation_token_source current_;
};

}  // namespace

std::unique_ptr<IAnalyticsTransport> MakeHttpAnalyticsTransport() {
  return std::make_unique<HttpAnalyticsTransport>();
}
