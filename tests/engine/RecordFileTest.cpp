// A record file that the file system stops taking (a file-size limit standing in for a full
// disk): what is left on disk must be whole tags with a header that says what they hold, and the
// error said must be the file system's own.
#include "engine/RtmpStreamer/RecordFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/ffmpeg/FFmpegHandles.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr int kPackets = 40;
constexpr int kStepMs = 40;
constexpr size_t kFileHeader = 13, kTagHeader = 11, kTagTrailer = 4;

// An FLV muxer writing into a record file: one picture stream and one sound stream whose packets
// are plain bytes (the container does not look into them).
class Muxer {
 public:
  explicit Muxer(RecordFile* file) {
    AVFormatContext* raw = nullptr;
    avformat_alloc_output_context2(&raw, nullptr, "flv", file->path().c_str());
    ctx_.reset(raw);
    ctx_->pb = file->io();
    ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVStream* video = avformat_new_stream(raw, nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_FLV1;
    video->codecpar->width = 320;
    video->codecpar->height = 240;
    video->time_base = {1, 1000};
    AVStream* audio = avformat_new_stream(raw, nullptr);
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    audio->codecpar->sample_rate = 44100;
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    audio->time_base = {1, 1000};
  }
  int WriteHeader() { return avformat_write_header(ctx_.get(), nullptr); }
  // Packet i: a picture at i x kStepMs, or the sound half a step later.
  int Write(int i, bool picture) {
    AvPacketPtr packet(av_packet_alloc());
    av_new_packet(packet.get(), picture ? 1500 : 700);
    memset(packet->data, i & 0xff, static_cast<size_t>(packet->size));
    packet->stream_index = picture ? 0 : 1;
    packet->pts = packet->dts = int64_t{i} * kStepMs + (picture ? 0 : kStepMs / 2);
    if (picture) packet->flags |= AV_PKT_FLAG_KEY;
    return av_write_frame(ctx_.get(), packet.get());
  }
  int WriteTrailer() { return av_write_trailer(ctx_.get()); }

 private:
  AvOutputPtr ctx_;
};

struct Tag {
  size_t end;  // where the tag ends in the file
  int64_t ms;
};

// The tags of an FLV file in order, as far as they are whole; *rest: bytes after the last one.
std::vector<Tag> Tags(const std::string& bytes, size_t* rest) {
  std::vector<Tag> tags;
  size_t at = kFileHeader;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  while (at + kTagHeader <= bytes.size()) {
    const size_t total =
        kTagHeader + ((size_t(b[at + 1]) << 16) | (b[at + 2] << 8) | b[at + 3]) + kTagTrailer;
    if (at + total > bytes.size()) break;
    const int64_t ms =
        (int64_t(b[at + 7]) << 24) | (b[at + 4] << 16) | (b[at + 5] << 8) | b[at + 6];
    at += total;
    tags.push_back({at, ms});
  }
  *rest = bytes.size() - std::min(bytes.size(), at);
  return tags;
}

// The value of an 8-byte big-endian double that follows `key` in the metadata.
double Metadata(const std::string& bytes, const std::string& key) {
  const size_t at = bytes.find(key);
  if (at == std::string::npos || at + key.size() + 9 > bytes.size()) return -1;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | uint8_t(bytes[at + key.size() + 1 + i]);
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// Writes the whole recording into a file of its own without a limit: where its tags lie.
std::vector<Tag> Layout(const std::string& dir) {
  int error = 0;
  std::unique_ptr<RecordFile> file = RecordFile::Create(dir + "/layout.flv", &error);
  if (file == nullptr) return {};
  Muxer muxer(file.get());
  if (muxer.WriteHeader() < 0 || file->HeaderWritten() < 0) return {};
  for (int i = 0; i < kPackets; ++i) {
    muxer.Write(i, true);
    muxer.Write(i, false);
    file->Written();
  }
  muxer.WriteTrailer();
  file->Close();
  size_t rest = 0;
  return Tags(testsupport::ReadFile(file->path()), &rest);
}

TEST(RecordFile, AWriteTheFileSystemRefusesLeavesTheWholeTagsWithATrueHeader) {
  testsupport::TempDir dir;
  const std::vector<Tag> layout = Layout(dir.path());
  ASSERT_GT(layout.size(), size_t{2 * kPackets});
  const size_t firstTag = layout[0].end;  // the metadata tag
  const size_t tag = layout.size() / 2;
  struct Case {
    const char* name;
    size_t limit;
    bool headerFails;
  };
  const Case cases[] = {
      {"the limit cuts the header's metadata", firstTag - 20, true},
      {"the limit cuts a tag (a short write, then the refusal)", layout[tag].end - 30, false},
      {"the limit falls between two tags", layout[tag].end, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = 0;
    std::unique_ptr<RecordFile> file =
        RecordFile::Create(dir / (std::to_string(c.limit) + ".flv"), &error);
    ASSERT_NE(file, nullptr);
    Muxer muxer(file.get());
    int headerError = 0, writeError = 0;
    {
      testsupport::FileSizeLimit limit(static_cast<int64_t>(c.limit));
      ASSERT_TRUE(limit.ok());
      // Whatever an earlier call left in errno is not the reason.
      errno = ENOENT;
      ASSERT_EQ(muxer.WriteHeader(), 0);
      headerError = file->HeaderWritten();
      // All packets in one write-through: it runs past the limit.
      for (int i = 0; i < kPackets && headerError == 0; ++i) {
        muxer.Write(i, true);
        if (i == kPackets - 1) std::this_thread::sleep_for(RecordFile::kWriteThroughMs);
        muxer.Write(i, false);
        errno = EAGAIN;
        writeError = file->Written();
      }
    }
    if (c.headerFails) {
      EXPECT_EQ(headerError, AVERROR(EFBIG));
      continue;  // the streamer removes such a file
    }
    ASSERT_EQ(headerError, 0);
    EXPECT_EQ(writeError, AVERROR(EFBIG));
    EXPECT_EQ(file->Written(), AVERROR(EFBIG)) << "a failed file stays failed";
    muxer.WriteTrailer();  // nothing of it reaches the file
    EXPECT_EQ(file->Close(), AVERROR(EFBIG));

    const std::string bytes = testsupport::ReadFile(file->path());
    size_t rest = 0;
    const std::vector<Tag> tags = Tags(bytes, &rest);
    EXPECT_EQ(rest, 0u) << "part of a tag is left at the end";
    ASSERT_FALSE(tags.empty());
    EXPECT_LE(bytes.size(), c.limit);
    EXPECT_GT(bytes.size(), c.limit - 2000) << "whole tags that fitted are gone";
    EXPECT_EQ(Metadata(bytes, "filesize"), static_cast<double>(bytes.size()));
    EXPECT_EQ(Metadata(bytes, "duration"), static_cast<double>(tags.back().ms) / 1000);
  }
}

}  // namespace
