// Linked into every test binary that speaks HTTP through cpprestsdk. Its continuations run on one
// shared pool, which drops whatever is still queued when the process exits, and with it their task
// objects (LeakSanitizer reports them as leaks). Before the binary ends, this runs the pool's queue
// until it stays empty, on the main thread beside the pool's own threads.
#include <gtest/gtest.h>
#include <pplx/threadpool.h>

#include <chrono>
#include <thread>

namespace {

// The queue counts as drained once it was empty at this many looks in a row, kLookApart apart.
constexpr int kQuietLooks = 5;
constexpr auto kLookApart = std::chrono::milliseconds(20);
// A continuation that keeps queueing others cannot hold the binary up longer than this.
constexpr auto kDrainAtMost = std::chrono::seconds(3);

class HttpPoolDrain : public ::testing::Environment {
 public:
  void TearDown() override {
    boost::asio::io_context& pool = crossplat::threadpool::shared_instance().service();
    const auto deadline = std::chrono::steady_clock::now() + kDrainAtMost;
    int quiet = 0;
    while (quiet < kQuietLooks && std::chrono::steady_clock::now() < deadline) {
      if (pool.poll() > 0) {
        quiet = 0;
      } else {
        ++quiet;
        std::this_thread::sleep_for(kLookApart);
      }
    }
  }
};

// gtest owns the environment and runs its TearDown after the last test.
[[maybe_unused]] const ::testing::Environment* const kDrain =
    ::testing::AddGlobalTestEnvironment(new HttpPoolDrain);

}  // namespace
