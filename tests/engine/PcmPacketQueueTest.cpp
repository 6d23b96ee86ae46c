/*
 * Tests PcmPacketQueue, which holds stamped BufferDef blocks of PCM bytes and hands them out
 * through Read as frames of a requested size. A frame's stamp is its first block's pts plus the
 * playing time of the bytes already taken from that block, so SetFormat's sound format must be set
 * before reads. Pop, Clear, Count and Bytes keep their own count of queued bytes. Front and
 * WaitForBytes block until data arrives, a deadline passes, or an owner's flag is cleared and
 * WakeWaiters is called.
 */
#include "engine/PcmPacketQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/RtmpStreamer/EncodeBuffer.h"

namespace {

// Five 1000-byte blocks, block i filled with i and stamped 100 * (i + 1).
void PushFive(PcmPacketQueue& q) {
  for (int i = 0; i < 5; ++i) {
    std::vector<uint8_t> bytes(1000, static_cast<uint8_t>(i));
    q.Push(BufferDef::Copy(bytes.data(), 1000, 100 * (i + 1)));
  }
}

TEST(PcmPacketQueue, ReadsWholeFramesWithInterpolatedStamps) {
  PcmPacketQueue q;
  // Two channels of two-byte samples at 44100 Hz: 176400 bytes a second.
  q.SetFormat(2, 2, 44100);
  PushFive(q);

  EncodeBuffer out;
  int64_t pts = -1;
  // 4096 bytes take blocks 0 to 3 whole (4000 bytes) and the first 96 bytes of block 4, stamped
  // with block 0's 100.
  ASSERT_EQ(q.Read(&out, 4096, &pts), 4096u);
  EXPECT_EQ(pts, 100);
  ASSERT_NE(out.data, nullptr);
  EXPECT_EQ(out.data[0], 0);
  EXPECT_EQ(out.data[3999], 3);
  EXPECT_EQ(out.data[4000], 4);
  EXPECT_EQ(out.data[4095], 4);
  std::free(out.data);
  // 904 bytes of block 4 remain.
  EXPECT_EQ(q.Count(), 1u);  // four blocks used up and removed
  EXPECT_EQ(q.Bytes(), 904);

  // Too few bytes: nothing changes.
  EncodeBuffer none;
  pts = -1;
  // Only 904 bytes are queued, so Read returns 0 and leaves out, pts and the queue as they were.
  EXPECT_EQ(q.Read(&none, 4096, &pts), 0u);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(pts, -1);
  EXPECT_EQ(q.Bytes(), 904);

  // The fifth block, 96 bytes in: 96 * 1000 / 176400 ms is 0 after truncation.
  ASSERT_EQ(q.Read(&out, 904, &pts), 904u);
  EXPECT_EQ(pts, 500);
  std::free(out.data);
  EXPECT_EQ(q.Count(), 0u);
}

TEST(PcmPacketQueue, StampOffsetGrowsWithTheBytesAlreadyRead) {
  PcmPacketQueue q;
  q.SetFormat(2, 2, 44100);
  std::vector<uint8_t> second(176400);
  q.Push(BufferDef::Copy(second.data(), 176400, 1000));
  EncodeBuffer out;
  int64_t pts = 0;
  // 88200 bytes is half a second at 176400 bytes a second.
  ASSERT_EQ(q.Read(&out, 88200, &pts), 88200u);
  std::free(out.data);
  ASSERT_EQ(q.Read(&out, 4096, &pts), 4096u);
  std::free(out.data);
  // 1000 plus 88200 * 1000 / 176400 = 500 ms.
  EXPECT_EQ(pts, 1500);  // half a second into the block
}

TEST(PcmPacketQueue, ClearAndPopKeepTheByteCountTrue) {
  PcmPacketQueue q;
  // No SetFormat here: Pop, Bytes and Clear do not need it.
  PushFive(q);
  BufferDef* front = q.Pop();
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->pts, 100);
  BufferDef::Free(front);
  // 5000 minus the popped 1000.
  EXPECT_EQ(q.Bytes(), 4000);
  q.Clear();
  EXPECT_EQ(q.Bytes(), 0);
  EXPECT_EQ(q.Pop(), nullptr);
  // After a clear a read finds nothing and returns at once instead of waiting for an item.
  EncodeBuffer out;
  int64_t pts = 0;
  EXPECT_EQ(q.Read(&out, 4096, &pts), 0u);
}

TEST(PcmPacketQueue, FrontWaitsForAPushWithADeadline) {
  PcmPacketQueue q;
  // Empty queue: the wait ends at its 10 ms deadline with nothing.
  EXPECT_EQ(q.Front(std::chrono::milliseconds(10)), nullptr);
  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint8_t b[4] = {};
    q.Push(BufferDef::Copy(b, 4, 7));
  });
  // The pusher arrives after about 20 ms; 30 s only caps a stuck wait.
  BufferDef* front = q.Front(std::chrono::seconds(30));
  pusher.join();
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->pts, 7);
  EXPECT_EQ(q.Count(), 1u);  // left queued
}

TEST(PcmPacketQueue, WaitForBytesEndsWithThePushThatCompletesTheBlock) {
  PcmPacketQueue q;
  uint8_t half[2048] = {};
  q.Push(BufferDef::Copy(half, sizeof half, 0));
  // Already 2048 bytes queued: true even with no time to wait.
  EXPECT_TRUE(q.WaitForBytes(2048, std::chrono::milliseconds(0)));
  EXPECT_FALSE(q.WaitForBytes(4096, std::chrono::milliseconds(10)));
  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.Push(BufferDef::Copy(half, sizeof half, 46));
  });
  // The second 2048-byte push makes the 4096 asked for.
  EXPECT_TRUE(q.WaitForBytes(4096, std::chrono::seconds(30)));
  pusher.join();
}

TEST(PcmPacketQueue, AWaitEndsWhenItsOwnerStops) {
  PcmPacketQueue q;
  std::atomic<bool> going{true};
  const auto start = std::chrono::steady_clock::now();
  // The wait watches going; WakeWaiters lets it see the false flag and return false well before 30
  // s.
  std::thread reader([&] { EXPECT_FALSE(q.WaitForBytes(4096, std::chrono::seconds(30), &going)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  going = false;
  q.WakeWaiters();
  reader.join();
  // Far under the 30 s deadline: the wait did not run to it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Already stopped: no wait at all.
  EXPECT_FALSE(q.WaitForBytes(4096, std::chrono::seconds(30), &going));
}

}  // namespace
