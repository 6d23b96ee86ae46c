#include "engine/AudioRingBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

constexpr int kSize = AudioRingBuffer::kSize;

// Writes len bytes continuing a running byte pattern, so that reads can be checked for order.
struct Feeder {
  uint8_t next = 0;
  std::vector<uint8_t> Make(int len) {
    std::vector<uint8_t> v(static_cast<size_t>(len));
    for (auto& b : v) b = next++;
    return v;
  }
};

struct Op {
  char kind;  // 'W' write (want: block count), 'R' read (want: result), 'A' available (want)
  int len;
  int want;
};

struct RingCase {
  const char* name;
  std::vector<Op> ops;
};

TEST(AudioRingBuffer, BoundaryCases) {
  const std::vector<RingCase> cases = {
      {"empty read gives 0", {{'R', 4096, 0}, {'A', 0, 0}}},
      {"short ring keeps its bytes",
       {{'W', 4000, 1}, {'R', 4096, 0}, {'A', 0, 4000}, {'R', 4000, 4000}, {'A', 0, 0}}},
      {"wrap into an empty ring stops one byte short, then one byte fills it",
       {{'W', 1000, 1},
        {'R', 1000, 1000},
        {'W', kSize, 1},
        {'A', 0, kSize - 1},
        {'W', 1, 2},
        {'A', 0, kSize - 1},
        {'R', kSize, 0},
        {'W', 10, 2},  // full: nothing written, count unchanged
        {'R', kSize - 1, kSize - 1},
        {'A', 0, 1}}},
      {"a whole-ring write into an empty ring fills it",
       {{'W', kSize, 1},
        {'A', 0, kSize - 1},
        {'W', 1, 1},
        {'R', kSize - 1, kSize - 1},
        {'A', 0, 1},
        {'R', 1, 1},
        {'A', 0, 0}}},
      {"too long and empty writes are refused",
       {{'W', kSize + 1, 0}, {'W', 0, 0}, {'W', -5, 0}, {'A', 0, 0}, {'R', 0, 0}, {'R', -1, 0}}},
      {"a nearly full ring keeps what fits",
       {{'W', kSize - 100, 1},
        {'W', 4096, 2},
        {'A', 0, kSize - 1},
        {'R', 4096, 4096},
        {'A', 0, kSize - 4096}}},
  };
  for (const RingCase& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRingBuffer ring;
    ring.Initialise();
    Feeder feed;
    uint8_t expect = 0;
    for (size_t i = 0; i < c.ops.size(); ++i) {
      SCOPED_TRACE(i);
      const Op& op = c.ops[i];
      if (op.kind == 'W') {
        std::vector<uint8_t> bytes = feed.Make(std::max(op.len, 0));
        EXPECT_EQ(ring.Write(bytes.data(), op.len), op.want);
      } else if (op.kind == 'R') {
        std::vector<uint8_t> out(static_cast<size_t>(std::max(op.len, 1)), 0xAA);
        int got = ring.Read(out.data(), op.len);
        EXPECT_EQ(got, op.want);
        if (got == 0 && op.len > 0) {
          EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
        }
        // In these cases no write drops bytes in front of a read, so reads continue the pattern.
        for (int k = 0; k < got; ++k) ASSERT_EQ(out[static_cast<size_t>(k)], expect++);
      } else {
        EXPECT_EQ(ring.Available(), op.want);
      }
    }
  }
}

TEST(AudioRingBuffer, WithoutBufferNothingHappens) {
  AudioRingBuffer ring;
  uint8_t bytes[16] = {1, 2, 3};
  EXPECT_EQ(ring.Write(bytes, 16), 0);
  EXPECT_EQ(ring.Read(bytes, 16), 0);
  EXPECT_EQ(bytes[0], 1);  // not even zero-filled
  ring.Initialise();
  EXPECT_EQ(ring.Write(bytes, 16), 1);
  ring.Destroy();
  EXPECT_EQ(ring.Read(bytes, 16), 0);
}

// A plain model of what the ring must hold: a byte queue, plus the write position that decides
// how much room an empty ring offers.
struct RingModel {
  std::deque<uint8_t> held;
  int writePos = 0;
  int Write(const std::vector<uint8_t>& bytes) {
    int len = static_cast<int>(bytes.size());
    if (len > kSize || static_cast<int>(held.size()) == kSize) return 0;
    int room = held.empty() ? (writePos == 0 ? kSize : kSize - 1) : kSize - int(held.size());
    int stored = std::min(len, room);
    held.insert(held.end(), bytes.begin(), bytes.begin() + stored);
    writePos = (writePos + stored) % kSize;
    return stored;
  }
  int Available() const {
    return static_cast<int>(held.size()) == kSize ? kSize - 1 : static_cast<int>(held.size());
  }
};

TEST(AudioRingBuffer, MatchesASimpleModelUnderRandomTraffic) {
  std::mt19937 rng(20240611);
  AudioRingBuffer ring;
  ring.Initialise();
  RingModel model;
  Feeder feed;
  int64_t taken = 0;
  for (int i = 0; i < 20000; ++i) {
    // Alternate write-heavy and read-heavy stretches so the ring passes through full and empty.
    bool writeHeavy = (i / 400) % 2 == 0;
    bool write = std::uniform_int_distribution<int>(0, 99)(rng) < (writeHeavy ? 75 : 25);
    int len = std::uniform_int_distribution<int>(1, 20000)(rng);
    if (std::uniform_int_distribution<int>(0, 199)(rng) == 0) {
      len = std::uniform_int_distribution<int>(kSize - 5000, kSize + 5)(rng);
    }
    SCOPED_TRACE(testing::Message() << "op " << i << (write ? " write " : " read ") << len);
    if (write) {
      std::vector<uint8_t> bytes = feed.Make(len);
      model.Write(bytes);
      ring.Write(bytes.data(), len);
    } else {
      std::vector<uint8_t> out(static_cast<size_t>(len), 0xAA);
      int got = ring.Read(out.data(), len);
      if (model.Available() >= len) {
        ASSERT_EQ(got, len);
        taken += len;
        for (int k = 0; k < len; ++k) {
          ASSERT_EQ(out[size_t(k)], model.held.front()) << "byte " << k;
          model.held.pop_front();
        }
      } else {
        ASSERT_EQ(got, 0);
        ASSERT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
      }
    }
    ASSERT_EQ(ring.Available(), model.Available());
    ASSERT_LE(model.held.size(), size_t(kSize));
    // Every byte stored was read or is still held: dropped bytes are not counted.
    ASSERT_EQ(ring.Stored(), taken + static_cast<int64_t>(model.held.size()));
  }
}

TEST(AudioRingBuffer, OneWriterAndOneReaderThread) {
  constexpr int kFrame = 4096;
  constexpr int kFrames = 3000;
  // The writer stays below the ring's size so that nothing is dropped and every frame arrives.
  constexpr int kMaxAhead = 100;
  AudioRingBuffer ring;
  ring.Initialise();
  std::atomic<int> read{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<uint8_t> frame(kFrame);
    for (int f = 0; f < kFrames && !done; ++f) {
      while (f - read.load() >= kMaxAhead && !done) std::this_thread::yield();
      for (int k = 0; k < kFrame; ++k) frame[size_t(k)] = static_cast<uint8_t>(f * 7 + k);
      ring.Write(frame.data(), kFrame);
    }
  });
  std::vector<uint8_t> out(kFrame);
  bool intact = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read < kFrames && std::chrono::steady_clock::now() < deadline) {
    if (ring.Read(out.data(), kFrame) == 0) {
      std::this_thread::yield();
      continue;
    }
    int f = read;
    for (int k = 0; k < kFrame; ++k) intact &= out[size_t(k)] == static_cast<uint8_t>(f * 7 + k);
    read = f + 1;
  }
  done = true;
  writer.join();
  EXPECT_EQ(read, kFrames);
  EXPECT_TRUE(intact);
  EXPECT_EQ(ring.Available(), 0);
}

// A source that hands over seconds at once wanders by tens of milliseconds from block to block:
// the longer its blocks, the more passes its margin lasts (a twentieth of its largest block).
TEST(AudioRingBuffer, ReadWithMarginHoldsLongBlocksLonger) {
  constexpr int F = 1000;
  struct Case {
    int blockFrames;
    int waits;  // passes before the first frame
  };
  for (const Case& c : {Case{10, 1}, Case{60, 2}, Case{100, 4}}) {
    SCOPED_TRACE(c.blockFrames);
    AudioRingBuffer ring;
    ring.Initialise();
    std::vector<uint8_t> block(static_cast<size_t>(c.blockFrames) * F, 1), frame(F);
    ring.Write(block.data(), c.blockFrames * F);
    for (int i = 0; i < c.waits; ++i) EXPECT_EQ(ring.ReadWithMargin(frame.data(), F), 0) << i;
    EXPECT_EQ(ring.ReadWithMargin(frame.data(), F), F);
  }
}

}  // namespace

namespace {

TEST(AudioRingBuffer, ReadWithMarginWaitsForTwoFramesAtStartAndAfterRunningDry) {
  constexpr int F = 1000;  // not a multiple of 256, so a frame's first byte tells its offset
  AudioRingBuffer ring;
  ring.Initialise();
  Feeder feed;
  std::vector<uint8_t> frame(F);
  auto write = [&](int len) { ring.Write(feed.Make(len).data(), len); };
  auto read = [&] { return ring.ReadWithMargin(frame.data(), F); };
  auto firstByteOf = [](int offset) { return static_cast<uint8_t>(offset & 0xFF); };

  write(F);
  EXPECT_EQ(read(), 0);  // one frame held: not yet
  write(F);
  EXPECT_EQ(read(), F);  // two: the ring starts giving
  EXPECT_EQ(frame[0], firstByteOf(0));
  write(F / 2);
  EXPECT_EQ(read(), F);  // primed, and a whole frame is there
  EXPECT_EQ(read(), 0);  // half a frame: ran dry
  write(F);
  EXPECT_EQ(read(), 0);  // a frame and a half: still waiting for the margin
  write(F);
  EXPECT_EQ(read(), F);                     // two and a half
  EXPECT_EQ(frame[0], firstByteOf(2 * F));  // nothing was lost on the way
  EXPECT_EQ(read(), F);
  ring.Initialise();
  write(F);
  EXPECT_EQ(read(), 0);  // a new run starts unprimed
}

TEST(AudioRingBuffer, ReadWithMarginHoldsABurstForASecondPass) {
  // A source with a long period hands over many frames at once. Read from the first pass on, the
  // ring would run dry just as the next burst comes; held one pass, it keeps a frame to spare.
  constexpr int F = 1000;
  constexpr int kBurstFrames = 10;
  AudioRingBuffer ring;
  ring.Initialise();
  std::vector<uint8_t> burst(kBurstFrames * F, 1), frame(F);
  for (int round = 0; round < 2; ++round) {  // at start, and after running dry
    SCOPED_TRACE(round);
    ring.Write(burst.data(), kBurstFrames * F);
    EXPECT_EQ(ring.ReadWithMargin(frame.data(), F), 0);
    for (int i = 0; i < kBurstFrames; ++i) ASSERT_EQ(ring.ReadWithMargin(frame.data(), F), F) << i;
    EXPECT_EQ(ring.ReadWithMargin(frame.data(), F), 0);
  }
}

}  // namespace

namespace {

TEST(AudioRingBuffer, LateOnlyOnceDeliveringAndUntilTheInputEnds) {
  constexpr int F = 1000;
  AudioRingBuffer ring;
  ring.Initialise();
  std::vector<uint8_t> bytes(2 * F, 1), frame(F);
  ring.Write(bytes.data(), F / 2);
  EXPECT_FALSE(ring.Late(F));  // short, but not delivering yet: the margin is not reached
  ring.Write(bytes.data(), 2 * F);
  EXPECT_EQ(ring.ReadWithMargin(frame.data(), F), 0);
  EXPECT_EQ(ring.ReadWithMargin(frame.data(), F), F);
  EXPECT_EQ(ring.ReadWithMargin(frame.data(), F), F);
  EXPECT_TRUE(ring.Late(F));  // delivering, and half a frame short
  ring.EndOfInput();
  EXPECT_FALSE(ring.Late(F));  // stopped, not late
  ring.Write(bytes.data(), 1);
  EXPECT_TRUE(ring.Late(F));  // writing again
  ring.Write(bytes.data(), F);
  EXPECT_FALSE(ring.Late(F));
  ring.Initialise();
  EXPECT_FALSE(ring.Late(F));  // a new run waits for its margin first
}

}  // namespace
