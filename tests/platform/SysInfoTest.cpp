// Processor load from /proc/stat readings and the DNS server from resolv.conf, on fixture files
// with known answers, plus one look at the real files of this machine.
#include <gtest/gtest.h>
#include <netdb.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/sysinfo/CpuSampler.h"
#include "platform/sysinfo/DnsServer.h"
#include "platform/sysinfo/HostLookup.h"
#include "tests/support/TestSupport.h"

namespace {

// Between these two readings 500 ticks pass, 300 of them idle or waiting for I/O: 40 % busy. The
// second's guest time (50) is already inside its user time and must not count twice.
constexpr char kStatBefore[] =
    "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 50 0 50 350 50 0 0 0 0 0\nintr 1 2 3\n";
constexpr char kStatAfter[] =
    "cpu  250 0 150 1000 100 0 0 0 50 0\ncpu0 125 0 75 500 50 0 0 0 25 0\nintr 1 2 3\n";

TEST(CpuSampler, BusyShareBetweenTwoReadings) {
  testsupport::TempDir dir;
  std::string stat = dir / "stat";
  platform::CpuSampler sampler(stat);
  double percent = -1;
  EXPECT_FALSE(sampler.Open());  // no file yet
  EXPECT_FALSE(sampler.Sample(percent));

  ASSERT_TRUE(testsupport::WriteFile(stat, kStatBefore));
  ASSERT_TRUE(sampler.Open());
  EXPECT_FALSE(sampler.Sample(percent)) << "no time has passed";
  ASSERT_TRUE(testsupport::WriteFile(stat, kStatAfter));
  ASSERT_TRUE(sampler.Sample(percent));
  EXPECT_DOUBLE_EQ(percent, 40.0);

  ASSERT_TRUE(testsupport::WriteFile(stat, "intr 1 2 3\n"));
  EXPECT_FALSE(sampler.Sample(percent));
}

TEST(CpuSampler, ReadsThisMachine) {
  platform::CpuSampler sampler;
  ASSERT_TRUE(sampler.Open());
  double percent = -1;
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return sampler.Sample(percent); }, std::chrono::seconds(5)));
  EXPECT_GE(percent, 0.0);
  EXPECT_LE(percent, 100.0);
}

TEST(DnsServer, FirstIpv4NameServer) {
  struct Case {
    const char* name;
    const char* file;  // null: no file at all
    const char* want;
  };
  const Case cases[] = {
      {"IPv6 entries first",
       "# made by hand\nsearch lan\nnameserver fe80::1%eth0\nnameserver ::1\n"
       "nameserver 192.168.1.1\nnameserver 8.8.8.8\n",
       "192.168.1.1"},
      {"comments and junk",
       ";nameserver 1.1.1.1\n#nameserver 2.2.2.2\n nameserver 3.3.3.3\n"
       "nameservers 4.4.4.4\nnameserver 999.1.1.1\nnameserver\n"
       "nameserver\t10.0.0.53 # office\n",
       "10.0.0.53"},
      {"no IPv4 server", "nameserver 2001:db8::1\noptions edns0\n", ""},
      {"empty file", "", ""},
      {"no file", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::string path = dir / "resolv.conf";
    if (c.file != nullptr) {
      ASSERT_TRUE(testsupport::WriteFile(path, c.file));
    }
    EXPECT_EQ(platform::FirstDnsServer(path), c.want);
  }
}

// A resolver that answers only when the test lets it, so a lookup can outlive its caller's wait.
struct Gate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> finished{0};
};

TEST(HostLookup, TheCallerStopsWaitingAtTheDeadline) {
  using namespace std::chrono_literals;
  using platform::HostLookupResult;
  auto soon = [] { return std::chrono::steady_clock::now() + 5s; };
  auto answer = [](int result) {
    return platform::SharedHostLookups([result](const std::string&) { return result; });
  };
  EXPECT_EQ(answer(0).LookUpBefore("a", soon()), HostLookupResult::kFound);
  EXPECT_EQ(answer(EAI_NONAME).LookUpBefore("a", soon()), HostLookupResult::kNotFound);
  // The system resolver, on a name it answers without asking any server.
  EXPECT_EQ(platform::SharedSystemHostLookups()->LookUpBefore("127.0.0.1", soon()),
            HostLookupResult::kFound);

  // The lookup shares only what it holds itself: the gate here outlives it, and the host text is
  // its own copy although the caller's (and the lookups object) are gone when it answers.
  auto gate = std::make_shared<Gate>();
  auto stuck = [gate](const std::string& host) {
    std::unique_lock lock(gate->lock);
    gate->opened.wait(lock, [&] { return gate->open; });
    gate->finished = host == "stuck.example" ? 1 : -1;
    return 0;
  };
  auto start = std::chrono::steady_clock::now();
  {
    std::string host = "stuck.example";
    EXPECT_EQ(platform::SharedHostLookups(stuck).LookUpBefore(host, start + 200ms),
              HostLookupResult::kTimedOut);
  }
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);
  {
    std::lock_guard lock(gate->lock);
    gate->open = true;
  }
  gate->opened.notify_all();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return gate->finished != 0; }, 10s));
  EXPECT_EQ(gate->finished, 1);
}

int ThreadsOfThisProcess() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

// A resolver that never answers holds one thread per host, however often callers retry: a later
// caller waits for the lookup in flight, within its own deadline, and shares its answer. Callers
// that only ask whether the host resolves (the streamer) and those that want its address (the
// program's probes at login and going live) share one lookup.
TEST(HostLookup, OneLookupPerHostIsInFlight) {
  using namespace std::chrono_literals;
  using platform::HostLookupResult;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> asked{0};
  platform::SharedHostLookups lookups([gate, &asked](const std::string& host) {
    ++asked;
    std::unique_lock lock(gate->lock);
    gate->opened.wait(lock, [&] { return gate->open; });
    return host == "known.example" ? platform::HostAnswer(0, "192.0.2.7")
                                   : platform::HostAnswer(EAI_NONAME);
  });
  auto soon = [] { return std::chrono::steady_clock::now() + 100ms; };

  // One attempt on the stuck resolver, each waiting 50 ms.
  auto brief = [] { return std::chrono::steady_clock::now() + 50ms; };
  struct Caller {
    const char* name;
    std::function<bool()> timesOut;
  };
  const Caller callers[] = {
      {"whether it resolves",
       [&] {
         return lookups.LookUpBefore("known.example", brief()) == HostLookupResult::kTimedOut;
       }},
      {"its first IPv4 address",
       [&] { return platform::ResolveFirstIPv4("known.example", 50ms, lookups) == std::nullopt; }},
  };
  // A thread sanitizer's runtime starts a helper thread of its own beside the process's first
  // other thread: that one is up before the count.
  std::thread([] {}).join();
  const int threadsBefore = ThreadsOfThisProcess();
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.name);
    for (int attempt = 0; attempt < 20; ++attempt) EXPECT_TRUE(c.timesOut());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(lookups.InFlight(), 1u);
    EXPECT_LE(ThreadsOfThisProcess(), threadsBefore + 1);
  }
  // Another host has a lookup of its own.
  EXPECT_EQ(lookups.LookUpBefore("unknown.example", soon()), HostLookupResult::kTimedOut);
  EXPECT_EQ(asked, 2);

  // Callers waiting when the resolver answers all get its answer.
  std::vector<std::thread> waiting;
  std::atomic<int> found{0};
  std::vector<std::optional<std::string>> addresses(2);
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back([&] {
      auto later = std::chrono::steady_clock::now() + 30s;
      found += lookups.LookUpBefore("known.example", later) == HostLookupResult::kFound;
    });
  }
  for (auto& address : addresses) {
    waiting.emplace_back(
        [&] { address = platform::ResolveFirstIPv4("known.example", 30s, lookups); });
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return lookups.Waiting() == 5; }, 10s));
  {
    std::lock_guard lock(gate->lock);
    gate->open = true;
  }
  gate->opened.notify_all();
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(found, 3);
  EXPECT_EQ(addresses, (std::vector<std::optional<std::string>>(2, "192.0.2.7")));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return lookups.InFlight() == 0; }, 10s));

  // Once answered, the next caller asks the resolver afresh.
  EXPECT_EQ(lookups.LookUpBefore("unknown.example", soon() + 10s), HostLookupResult::kNotFound);
  EXPECT_EQ(asked, 3);
}

// A lookup begun while the network was down answers "unknown" late. Starts pressed meanwhile found
// it in flight: while their deadlines have room they ask again, all of them through one second
// lookup, and take its answer; the caller that began the failed lookup takes the failure.
TEST(HostLookup, AFailureBegunBeforeTheCallIsAskedAgain) {
  using namespace std::chrono_literals;
  using platform::HostLookupResult;
  struct Case {
    const char* name;
    int laterAnswer;  // the resolver once the network is back (or not)
    int lateCallers;
    HostLookupResult wantLate;
  };
  const Case cases[] = {
      {"the network is back", 0, 1, HostLookupResult::kFound},
      {"the network is back, three starts waiting", 0, 3, HostLookupResult::kFound},
      {"the network is still down", EAI_AGAIN, 2, HostLookupResult::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The resolver's first answer waits for the first gate, later ones for the second.
    auto gates = std::make_shared<std::array<Gate, 2>>();
    std::atomic<int> asked{0};
    platform::SharedHostLookups lookups([gates, &asked, &c](const std::string&) {
      const int call = asked++;
      Gate& gate = (*gates)[call == 0 ? 0 : 1];
      std::unique_lock lock(gate.lock);
      gate.opened.wait(lock, [&] { return gate.open; });
      return call == 0 ? platform::HostAnswer(EAI_AGAIN) : platform::HostAnswer(c.laterAnswer);
    });
    auto open = [&](Gate& gate) {
      std::lock_guard lock(gate.lock);
      gate.open = true;
      gate.opened.notify_all();
    };
    auto later = [] { return std::chrono::steady_clock::now() + 30s; };

    HostLookupResult first{};
    std::thread began([&] { first = lookups.LookUpBefore("host.example", later()); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return lookups.Waiting() == 1; }, 10s));
    std::vector<HostLookupResult> late(c.lateCallers);
    std::vector<std::thread> callers;
    for (HostLookupResult& result : late) {
      callers.emplace_back([&] { result = lookups.LookUpBefore("host.example", later()); });
    }
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return lookups.Waiting() == 1u + c.lateCallers; }, 10s));
    open((*gates)[0]);
    began.join();
    EXPECT_EQ(first, HostLookupResult::kNotFound);
    // One lookup asks again for every late caller, and it alone is in flight.
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return lookups.Waiting() == size_t(c.lateCallers); }, 10s));
    EXPECT_EQ(lookups.InFlight(), 1u);
    open((*gates)[1]);
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(late, std::vector<HostLookupResult>(c.lateCallers, c.wantLate));
    EXPECT_EQ(asked, 2);
  }
}

// The system's resolver: only IPv4 addresses count, as dotted text.
TEST(HostLookup, TheFirstIPv4AddressIsDotted) {
  using namespace std::chrono_literals;
  EXPECT_EQ(platform::ResolveFirstIPv4("127.0.0.1", 5s), "127.0.0.1");
  EXPECT_EQ(platform::ResolveFirstIPv4("::1", 5s), std::nullopt);
  EXPECT_EQ(platform::ResolveFirstIPv4("", 5s), std::nullopt);
}

}  // namespace
