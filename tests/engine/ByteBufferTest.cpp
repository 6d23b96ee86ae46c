/*
 * Checks how ByteBuffer grows. A first Reserve allocates 1024 bytes even when asked for none.
 * Later calls double, or jump straight to a larger request, keeping old bytes and zeroing new
 * ones. Reserve returns false when no growth is needed.
 */
#include "engine/ByteBuffer.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteBuffer, ReserveGrowsByDoublingAndKeepsBytes) {
  ByteBuffer b;
  EXPECT_EQ(b.data, nullptr);
  EXPECT_TRUE(b.Reserve(10));
  EXPECT_EQ(b.capacity, 1024);
  ASSERT_NE(b.data, nullptr);
  b.data[1023] = 0x5A;
  EXPECT_TRUE(b.Reserve(1500));
  EXPECT_EQ(b.capacity, 2048);
  EXPECT_EQ(b.data[1023], 0x5A);
  EXPECT_EQ(b.data[2047], 0);
  EXPECT_FALSE(b.Reserve(2000));
  EXPECT_EQ(b.capacity, 2048);
  EXPECT_TRUE(b.Reserve(10000));
  EXPECT_EQ(b.capacity, 10000);
}

TEST(ByteBuffer, FirstReserveOfNothingStillAllocates) {
  ByteBuffer b;
  EXPECT_TRUE(b.Reserve(0));
  EXPECT_EQ(b.capacity, 1024);
  EXPECT_FALSE(b.Reserve(0));
}

}  // namespace
