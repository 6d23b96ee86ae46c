/*
 * Checks the key-file protector end to end against real folders. Seal and open must round-trip
 * under the same purpose string, with the key kept as a 32-byte file of mode 0600 in a folder of
 * mode 0700. Opening fails on a wrong purpose, another folder's key, any flipped byte, a short
 * blob or a key file others can read, and it never creates a key itself. Eight threads sealing at
 * once in a new folder must end up sharing one key.
 */
#include "platform/dataprotect/DataProtector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// EXPECT_TRUE only records a failure, so the blob is still returned, possibly empty, and a later
// check shows the fault.
std::vector<uint8_t> Seal(IDataProtector& p, const std::string& plain, const char* purpose) {
  std::vector<uint8_t> blob;
  EXPECT_TRUE(p.Protect(Bytes(plain), purpose, blob));
  return blob;
}

// lstat does not follow a symbolic link, and the 07777 mask keeps the setuid, setgid and sticky
// bits, so comparing to 0700 also shows none of those bits is set.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DataProtector, RoundTripsAndMakesAPrivateKeyFile) {
  TempDir tmp;
  // Neither folder exists yet; sealing has to create both, and only the inner one is checked for
  // 0700.
  std::string dir = tmp / "a/castora";
  auto p = MakeKeyFileProtector(dir);
  for (const std::string& plain : {std::string(), std::string("secret"), std::string(5000, 'x')}) {
    std::vector<uint8_t> blob = Seal(*p, plain, "pwd");
    // Each blob is the plaintext plus 29 bytes: 29 for the empty string, 35 for "secret", 5029 for
    // the 5000-byte run.
    EXPECT_EQ(blob.size(), 1 + 12 + plain.size() + 16);
    std::vector<uint8_t> out;
    ASSERT_TRUE(p->Unprotect(blob, "pwd", out));
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  }
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/user.key"), 0600u);
  EXPECT_EQ(testsupport::ReadFile(dir + "/user.key").size(), 32u);

  // A second object (another run of the program) reads the same key.
  std::vector<uint8_t> out;
  EXPECT_TRUE(MakeKeyFileProtector(dir)->Unprotect(Seal(*p, "k", "StrKey"), "StrKey", out));
  // Two seals of one value differ (fresh nonce), so equal secrets do not show in the file.
  EXPECT_NE(Seal(*p, "same", "pwd"), Seal(*p, "same", "pwd"));
}

TEST(DataProtector, RefusesWhatItDidNotSeal) {
  TempDir tmp;
  auto p = MakeKeyFileProtector(tmp / "k1");
  std::vector<uint8_t> blob = Seal(*p, "password", "pwd");
  std::vector<uint8_t> out{1, 2, 3};

  EXPECT_FALSE(p->Unprotect(blob, "StrKey", out)) << "sealed for another member";
  // A refused open leaves the output empty, not holding the old {1, 2, 3}.
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(MakeKeyFileProtector(tmp / "k2")->Unprotect(blob, "pwd", out)) << "another key";
  // The flipped offsets are the first byte, the second, byte 13 (the first past the 1 + 12 leading
  // bytes) and the last.
  for (size_t at : {size_t{0}, size_t{1}, size_t{13}, blob.size() - 1}) {
    std::vector<uint8_t> bad = blob;
    bad[at] ^= 0x01;
    EXPECT_FALSE(p->Unprotect(bad, "pwd", out)) << "byte " << at;
  }
  // 28 is one byte short of the smallest valid blob, which has 29 bytes.
  for (size_t size : {size_t{0}, size_t{28}, blob.size() - 1}) {
    EXPECT_FALSE(p->Unprotect(std::span(blob).first(size), "pwd", out)) << "size " << size;
  }
  EXPECT_TRUE(p->Unprotect(blob, "pwd", out));
}

TEST(DataProtector, OpeningNeverMakesAKey) {
  TempDir tmp;
  std::vector<uint8_t> out;
  // 40 bytes of ones stand for a blob sealed elsewhere, opened in a folder that holds no key.
  EXPECT_FALSE(
      MakeKeyFileProtector(tmp / "none")->Unprotect(std::vector<uint8_t>(40, 1), "pwd", out));
  EXPECT_NE(access((tmp / "none/user.key").c_str(), F_OK), 0);
}

TEST(DataProtector, RefusesAKeyFileOthersCanRead) {
  TempDir tmp;
  std::string dir = tmp / "k";
  std::vector<uint8_t> blob = Seal(*MakeKeyFileProtector(dir), "v", "pwd");
  std::string key = testsupport::ReadFile(dir + "/user.key");
  // This makes the existing key file readable by group and others.
  ASSERT_EQ(chmod((dir + "/user.key").c_str(), 0644), 0);

  auto p = MakeKeyFileProtector(dir);
  std::vector<uint8_t> out;
  EXPECT_FALSE(p->Unprotect(blob, "pwd", out));
  EXPECT_FALSE(p->Protect(Bytes("v"), "pwd", out));
  EXPECT_EQ(testsupport::ReadFile(dir + "/user.key"), key) << "the refused key is not replaced";
}

TEST(DataProtector, NoKeyFolderMeansNoProtection) {
  std::vector<uint8_t> blob{9};
  // An empty folder name refuses sealing and clears the output that held {9}.
  EXPECT_FALSE(MakeKeyFileProtector("")->Protect(Bytes("v"), "pwd", blob));
  EXPECT_TRUE(blob.empty());
}

// Each thread builds its own protector on a folder that does not exist yet. If two threads each
// made a key, some blobs would fail to open with the single reader below.
TEST(DataProtector, RacingFirstUsesAgreeOnOneKey) {
  TempDir tmp;
  std::string dir = tmp / "race";
  constexpr int kThreads = 8;
  std::vector<std::vector<uint8_t>> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { MakeKeyFileProtector(dir)->Protect(Bytes(std::to_string(i)), "pwd", blobs[i]); });
  }
  for (auto& t : threads) t.join();
  auto reader = MakeKeyFileProtector(dir);
  for (int i = 0; i < kThreads; ++i) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(reader->Unprotect(blobs[i], "pwd", out)) << i;
    EXPECT_EQ(std::string(out.begin(), out.end()), std::to_string(i));
  }
}

}  // namespace
