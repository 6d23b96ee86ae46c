// The host reaches the statistics object only through the engine library's export and the
// object's virtual operations: one object for the whole process, usable across the library edge.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <cstddef>

#include <set>
#include <thread>
#include <vector>

#include "engine/DataAnalysis.h"

namespace {

TEST(LoadDataAnalysis, ExportedAndOneObjectPerProcess) {
  void* lib = dlopen(STREAMCORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Load = IDataAnalysis* (*)();
  auto load = reinterpret_cast<Load>(dlsym(lib, "LoadDataAnalysis"));
  ASSERT_NE(load, nullptr) << dlerror();

  std::vector<IDataAnalysis*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot, load] { slot = load(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<IDataAnalysis*>(seen.begin(), seen.end()).size(), 1u);
  ASSERT_NE(seen[0], nullptr);

  // What the host does: attach its records, then use the interface.
  IDataAnalysis* host = load();
  EXPECT_EQ(host, seen[0]);
  // Only the addresses matter here: the records are never read in this test.
  alignas(std::max_align_t) unsigned char records[2][64];
  auto* config = reinterpret_cast<AppConfig*>(records[0]);
  auto* user = reinterpret_cast<UserInfo*>(records[1]);
  host->AttachHostRecords(config, user);
  auto* stats = static_cast<DataAnalysis*>(host);
  EXPECT_EQ(stats->m_pAppConfig.load(), config);
  EXPECT_EQ(stats->m_pUserInfo.load(), user);
  host->AttachHostRecords(nullptr, nullptr);
  host->AddVideoBytes(12500);
  std::map<std::string, std::string> report = host->GetStats();
  EXPECT_EQ(report["VideoKbps"], "10.00");
  host->ResetCounters();
  EXPECT_EQ(host->GetStats()["VideoKbps"], "0.00");
}

}  // namespace
