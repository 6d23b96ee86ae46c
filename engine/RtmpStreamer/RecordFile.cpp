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

// Writes all of data at `at` (at the file's position when at < 0), going on after a short write:
// the file system says why it takes no more only in the call that fails, so that call's errno is
// the reason (never one left over from an earlier call). A call that takes nothing without an
// error would never end: that is an I/O error. *written: how much went to the file.
int WriteAll(int fd, const uint8_t* data, size_t size, size_t* written, int64_t at = -1) {
  size_t& done = *written;
  for (done = 0; done < size;) {
    const ssize_t n = at < 0 ? write(fd, data + done, size - done)
                             : pwrite(fd, data + done, size - done, at + int64_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    if (n == 0) return AVERROR(EIO);
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The length of the whole FLV tags at the start of data[0, size); the latest of their time
// stamps goes into *latestMs. *garbled: what follows them is not where a tag should begin.
size_t WholeTags(const uint8_t* data, size_t size, int64_t* latestMs, bool* garbled) {
  size_t whole = 0;
  *garbled = false;
  while (whole + kTagHeader <= size) {
    const uint8_t* tag = data + whole;
    const uint8_t type = tag[0] & 0x1f;
    if (type != kTagAudio && type != kTagVideo && type != kTagScript) {
      *garbled = true;
      break;
    }
    const size_t total =
        kTagHeader + ((size_t(tag[1]) << 16) | (tag[2] << 8) | tag[3]) + kTagTrailer;
    if (whole + total > size) break;
    const int64_t ms = (int64_t(tag[7]) << 24) | (tag[4] << 16) | (tag[5] << 8) | tag[6];
    *latestMs = std::max(*latestMs, ms);
    whole += total;
  }
  return whole;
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
      if (file->io_ != nullptr && file->diskPush_ != nullptr) return file;
      const int reason = file->io_ == nullptr ? ENOMEM : errno;
      file->Discard();
      *error = AVERROR(reason);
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

RecordFile::DiskPush::~DiskPush() { close(fd_); }

void RecordFile::DiskPush::Start() const {
  // Only starts the writing; nobody waits for the disk to finish it.
  sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

RecordFile::RecordFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  const int pushFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (pushFd >= 0) diskPush_ = std::make_shared<const DiskPush>(pushFd);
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
  if (self->error_ != 0) return self->error_;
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
  lastWrite_ = lastDiskPush_ = std::chrono::steady_clock::now();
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
  if (tags_ && error_ == 0) {
    if (int error = UpdateHeader(); error < 0) {
      error_ = error;
      Seal();
    }
  }
  return error_;
}

std::shared_ptr<const RecordFile::DiskPush> RecordFile::DiskPushDue() {
  const auto now = std::chrono::steady_clock::now();
  if (error_ != 0 || now - lastDiskPush_ < kDiskWriteMs) return nullptr;
  lastDiskPush_ = now;
  return diskPush_;
}

int RecordFile::Close() {
  if (fd_ < 0) return error_;
  if (io_ != nullptr) avio_flush(io_);
  if (tags_) ScanTags();
  WriteHeld(held_.size());
  // When no trailer came: the header says what the whole tags hold.
  if (tags_ && error_ == 0) {
    if (int error = UpdateHeader(); error < 0) error_ = error;
  }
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
  size_t written = 0;
  const int error = WriteAll(fd_, held_.data(), end, &written);
  if (error < 0) {
    // The whole tags that went in before the file system refused stay (after the file's own
    // header, when that was being written).
    if (tags_ && !garbled_) {
      const size_t skip = onDisk_ == 0 ? std::min(written, kFlvFileHeader) : 0;
      bool garbled = false;
      int64_t latest = onDiskMs_;
      const size_t whole = WholeTags(held_.data() + skip, written - skip, &latest, &garbled);
      if (whole > 0 && onDisk_ + int64_t(skip + whole) > wholeEnd_) {
        wholeEnd_ = onDisk_ + int64_t(skip + whole);
        onDiskMs_ = latest;
      }
    }
    // What the file did not take is dropped: the muxer's later writes fail with the error.
    error_ = error;
    held_.clear();
    scanned_ = 0;
    Seal();
    return error_;
  }
  onDisk_ += static_cast<int64_t>(end);
  wholeEnd_ = std::max(wholeEnd_, onDisk_);
  if (tags_ && end >= scanned_) onDiskMs_ = scannedMs_;
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(end));
  scanned_ -= std::min(scanned_, end);
  return 0;
}

void RecordFile::Seal() {
  // A write that failed half-way left part of a tag: players would stop before it or choke on it.
  struct stat st {};
  if (fstat(fd_, &st) == 0 && st.st_size > wholeEnd_ && ftruncate(fd_, wholeEnd_) != 0) return;
  // Rewriting the header's values takes no new room on the disk.
  if (!garbled_) UpdateHeader();
  tags_ = false;
}

void RecordFile::ScanTags() {
  bool garbled = false;
  scanned_ += WholeTags(held_.data() + scanned_, held_.size() - scanned_, &scannedMs_, &garbled);
  if (garbled) {
    // Not where a tag should begin: the bytes go to the file as they come, the header stays.
    tags_ = false;
    garbled_ = true;
  }
}

int RecordFile::UpdateHeader() {
  auto put = [this](int64_t at, double value) {
    if (at < 0) return 0;
    uint64_t bits = 0;
    memcpy(&bits, &value, sizeof bits);
    uint8_t bytes[8];
    for (int i = 7; i >= 0; --i, bits >>= 8) bytes[i] = static_cast<uint8_t>(bits & 0xff);
    size_t written = 0;
    return WriteAll(fd_, bytes, sizeof bytes, &written, at);
  };
  const int error = put(durationAt_, static_cast<double>(onDiskMs_) / 1000.0);
  return error < 0 ? error : put(sizeAt_, static_cast<double>(wholeEnd_));
}
