// MD5 (RFC 1321) over a byte string; all state is local to the call.
#include "common/Md5.h"

#include <array>
#include <cstdint>

namespace {

// Data is hashed in 64-byte blocks; only the final partial block goes through the padded tail.
constexpr size_t kBlockBytes = 64;
constexpr size_t kLengthBytes = 8;  // the bit count at the end of the padded message

// The integer parts of 2^32 * |sin(i)| for i = 1..64.
constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation amounts, four per round.
constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// n comes from kShift and is always between 4 and 23, so neither shift is by 0 or 32.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads the block as 16 little-endian 32-bit words, then runs 64 steps in four rounds of 16, each
// round with its own mixing function and word order.
void ProcessBlock(const unsigned char* block, std::array<uint32_t, 4>& state) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
           uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    int round = i / 16;
    uint32_t f;
    int word;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        word = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        // Round two takes words 1, 6, 11 and so on: i = 16 gives 81 % 16 = 1, i = 17 gives 86 % 16
        // = 6.
        word = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        word = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        word = (7 * i) % 16;
        break;
    }
    // The shift comes from the round's four entries of kShift, cycling every four steps; i = 17
    // uses kShift[5] = 9.
    uint32_t next = b + RotateLeft(a + f + kSine[i] + m[word], kShift[round * 4 + i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adds the block's result to the state from before it, wrapping mod 2^32.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

std::string Md5Hex(std::string_view bytes) {
  std::array<uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // whole rounds the size down to a multiple of 64: 100 bytes give 64 hashed here and 36 left for
  // the tail.
  size_t whole = bytes.size() - bytes.size() % kBlockBytes;
  for (size_t at = 0; at < whole; at += kBlockBytes) ProcessBlock(data + at, state);

  // The tail, the 0x80 marker, zeros and the 64-bit little-endian bit count fill one or two blocks.
  unsigned char tail[2 * kBlockBytes] = {};
  size_t left = bytes.size() - whole;
  for (size_t i = 0; i < left; ++i) tail[i] = data[whole + i];
  tail[left] = 0x80;
  // The marker and 8-byte count fit after at most 55 tail bytes: 36 left needs one block (45 ≤
  // 64), 56 left needs two; an empty input gives one block holding just 0x80 and a zero count.
  size_t tailBytes = left + 1 + kLengthBytes <= kBlockBytes ? kBlockBytes : 2 * kBlockBytes;
  uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
  for (size_t i = 0; i < kLengthBytes; ++i) {
    tail[tailBytes - kLengthBytes + i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  for (size_t at = 0; at < tailBytes; at += kBlockBytes) ProcessBlock(tail + at, state);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  // Each state word gives its bytes low byte first, each byte two lowercase hex digits, 32
  // characters in all.
  for (uint32_t word : state) {
    for (int i = 0; i < 4; ++i) {
      unsigned char byte = static_cast<unsigned char>(word >> (8 * i));
      hex += kHex[byte >> 4];
      hex += kHex[byte & 0x0F];
    }
  }
  return hex;
}
