// A record file on its way to disk; see RecordFile.h. The muxer writes whole FLV tags per packet,
// so after each of its writes what is held ends at a tag; the scan below only confirms it and
// reads the tags' time stamps for the header.
#include "engine/RtmpStreamer/RecordFile.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

// Distinct names tried for a record file before giving up.
constexpr int kMaxRecordNameTries = 100;
// What the muxer's I/O context collects before it hands bytes over: FFmpeg's own file buffer.
constexpr int kIoBufferSize = 32768;
// FLV: a 9-byte file header and a first previous-tag size of 4 bytes; then tags, each an 11-byte
// header (type, 24-bit data size, 24-bit time stamp and its upper 8 bits, stream id), its data
// and a 4-byte previous-tag size.
constexpr size_t kFlvFileHeader = 13;
constexpr size_t kTagHeader = 11;
constexpr size_t kTagTrailer = 4;
constexpr uint8_t kTagAudio = 8, kTagVideo = 9, kTagScript = 18;
// The metadata's entries as the muxer writes them: the name's 16-bit length, the name, and the
// number marker (0) before the 8-byte big-endian value.
constexpr char kDurationKey[] =
    "\x00\x08"
    "duration"
    "\x00";
constexpr char kFileSizeKey[] =
    "\x00\x08"
    "filesize"
    "\x00";

// Where the value of key begins within bytes[0, limit), or -1.
int64_t FindValue(const std::vector<uint8_t>& bytes, size_t limit, const char* key, size_t size) {
  const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(limit);
  const auto at = std::search(bytes.begin(), end, key, key + size);
  return at == end ? -1
                   : static_cast<int64_t>(at - bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

int WriteAll(int fd, const uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::unique_ptr<RecordFile> RecordFile::Create(const std::string& given, int* error) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(given).parent_path();
  const std::string stamp = std::to_string(static_cast<long long>(std::time(nullptr)));
  for (int attempt = 0; attempt <= kMaxRecordNameTries; ++attempt) {
    std::string candidate = given;
    if (attempt > 0) {
      std::string name = stamp + (attempt > 1 ? "-" + std::to_string(attempt - 1) : "") + ".flv";
      candidate = (folder / name).string();
    }
    const int fd =
        open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::unique_ptr<RecordFile> file(new RecordFile(fd, candidate));
      if (file->io_ != nullptr) return file;
      file->Discard();
      *error = AVERROR(ENOMEM);
      return nullptr;
    }
    if (errno != EEXIST) {
      *error = AVERROR(errno);
      return nullptr;
    }
  }
  *error = AVERROR(EEXIST);
  return nullptr;
}

RecordFile::RecordFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return;
  io_ = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &RecordFile::WritePacket,
                           &RecordFile::Seek);
  if (io_ == nullptr) av_free(buffer);
}

RecordFile::~RecordFile() {
  Close();
  if (io_ != nullptr) {
    av_freep(&io_->buffer);  // FFmpeg may have replaced the one given
    avio_context_free(&io_);
  }
}

int RecordFile::WritePacket(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<RecordFile*>(opaque);
  if (self->error_ != 0) return self->error_;
  self->held_.insert(self->held_.end(), data, data + size);
  return size;
}

int64_t RecordFile::Seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<RecordFile*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    if (fstat(self->fd_, &st) != 0) return AVERROR(errno);
    return std::max<int64_t>(st.st_size, self->onDisk_ + static_cast<int64_t>(self->held_.size()));
  }
  // Only the trailer goes back (to the header's duration and size): from here on the muxer writes
  // those itself, and what it writes is no longer tags.
  self->tags_ = false;
  if (int error = self->WriteHeld(self->held_.size()); error < 0) return error;
  const off_t at = lseek(self->fd_, offset, whence);
  if (at < 0) return AVERROR(errno);
  self->onDisk_ = at;
  return at;
}

int RecordFile::HeaderWritten() {
  avio_flush(io_);
  if (error_ != 0) return error_;
  if (held_.size() >= kFlvFileHeader + kTagHeader && memcmp(held_.data(), "FLV", 3) == 0 &&
      held_[kFlvFileHeader] == kTagScript) {
    const uint8_t* tag = held_.data() + kFlvFileHeader;
    const size_t limit =
        std::min(held_.size(),
                 kFlvFileHeader + kTagHeader + ((size_t(tag[1]) << 16) | (tag[2] << 8) | tag[3]));
    durationAt_ = FindValue(held_, limit, kDurationKey, sizeof kDurationKey - 1);
    sizeAt_ = FindValue(held_, limit, kFileSizeKey, sizeof kFileSizeKey - 1);
    tags_ = true;
    scanned_ = kFlvFileHeader;
    ScanTags();
  }
  const int error = WriteHeld(held_.size());
  lastWrite_ = lastDiskWrite_ = std::chrono::steady_clock::now();
  return error;
}

int RecordFile::Written() {
  if (error_ != 0) return error_;
  avio_flush(io_);
  if (tags_) ScanTags();
  const auto now = std::chrono::steady_clock::now();
  if (now - lastWrite_ < kWriteThroughMs) return error_;
  if (int error = WriteHeld(tags_ ? scanned_ : held_.size()); error < 0) return error;
  lastWrite_ = now;
  UpdateHeader();
  if (now - lastDiskWrite_ >= kDiskWriteMs) {
    // Only starts the writing; the send thread never waits for the disk.
    sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    lastDiskWrite_ = now;
  }
  return error_;
}

int RecordFile::Close() {
  if (fd_ < 0) return error_;
  if (io_ != nullptr) avio_flush(io_);
  if (tags_) ScanTags();
  WriteHeld(held_.size());
  UpdateHeader();  // when no trailer came: the header says what the whole tags hold
  if (close(fd_) != 0 && error_ == 0) error_ = AVERROR(errno);
  fd_ = -1;
  return error_;
}

void RecordFile::Discard() {
  held_.clear();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  unlink(path_.c_str());
}

int RecordFile::WriteHeld(size_t end) {
  if (error_ != 0 || end == 0) return error_;
  const int error = WriteAll(fd_, held_.data(), end);
  if (error < 0) {
    // What the file did not take is dropped: the muxer's later writes fail with the error.
    error_ = error;
    held_.clear();
    scanned_ = 0;
    return error_;
  }
  onDisk_ += static_cast<int64_t>(end);
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(end));
  scanned_ -= std::min(scanned_, end);
  return 0;
}

void RecordFile::ScanTags() {
  while (scanned_ + kTagHeader <= held_.size()) {
    const uint8_t* tag = held_.data() + scanned_;
    const uint8_t type = tag[0] & 0x1f;
    if (type != kTagAudio && type != kTagVideo && type != kTagScript) {
      // Not where a tag should begin: the bytes go to the file as they come, the header stays.
      tags_ = false;
      return;
    }
    const size_t total =
        kTagHeader + ((size_t(tag[1]) << 16) | (tag[2] << 8) | tag[3]) + kTagTrailer;
    if (scanned_ + total > held_.size()) return;
    const int64_t ms = (int64_t(tag[7]) << 24) | (tag[4] << 16) | (tag[5] << 8) | tag[6];
    lastTagMs_ = std::max(lastTagMs_, ms);
    scanned_ += total;
  }
}

void RecordFile::UpdateHeader() {
  if (!tags_ || error_ != 0) return;
  auto put = [this](int64_t at, double value) {
    if (at < 0) return;
    uint64_t bits = 0;
    memcpy(&bits, &value, sizeof bits);
    uint8_t bytes[8];
    for (int i = 7; i >= 0; --i, bits >>= 8) bytes[i] = static_cast<uint8_t>(bits & 0xff);
    if (pwrite(fd_, bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes)) {
      error_ = AVERROR(errno != 0 ? errno : EIO);
    }
  };
  put(durationAt_, static_cast<double>(lastTagMs_) / 1000.0);
  put(sizeAt_, static_cast<double>(onDisk_));
}
