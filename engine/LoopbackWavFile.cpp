// The desktop sound capture's WAVE file, written with plain descriptor calls.
#include "engine/LoopbackWavFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

void PutTag(std::vector<uint8_t>* out, const char* tag) { out->insert(out->end(), tag, tag + 4); }

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// 0, or the error number.
int WriteAll(int fd, const std::vector<uint8_t>& bytes, off_t at) {
  const uint8_t* data = bytes.data();
  size_t length = bytes.size();
  while (length > 0) {
    const ssize_t n = pwrite(fd, data, length, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    length -= static_cast<size_t>(n);
    at += n;
  }
  return 0;
}

}  // namespace

int LoopbackWavFile::Open(const std::string& path) {
  Close();
  // Non-blocking only for the opening itself: a FIFO in the file's place must not block it.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return errno;
  struct stat st {};
  int error = 0;
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
    // Emptied only once it is known to be a regular file.
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    return error;
  }
  fd_ = fd;
  factAt_ = -1;
  return 0;
}

void LoopbackWavFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  factAt_ = -1;
}

int LoopbackWavFile::WriteHeaders(const uint8_t* format, uint32_t formatBytes) {
  if (fd_ < 0) return EBADF;
  if (!format) return EINVAL;
  // Chunks start on even offsets: an odd format record is followed by a pad byte.
  const uint32_t paddedFormat = formatBytes + formatBytes % 2;
  // "WAVE", the fmt chunk, the fact chunk (12 bytes) and the empty data chunk (8).
  const uint32_t riffSize = 4 + 8 + paddedFormat + 12 + 8;
  std::vector<uint8_t> bytes;
  PutTag(&bytes, "RIFF");
  PutU32(&bytes, riffSize);
  PutTag(&bytes, "WAVE");
  PutTag(&bytes, "fmt ");
  PutU32(&bytes, formatBytes);
  bytes.insert(bytes.end(), format, format + formatBytes);
  bytes.resize(bytes.size() + (paddedFormat - formatBytes), 0);
  PutTag(&bytes, "fact");
  PutU32(&bytes, 4);
  const int64_t factAt = static_cast<int64_t>(bytes.size());
  PutU32(&bytes, 0);
  PutTag(&bytes, "data");
  PutU32(&bytes, 0);
  // From the start every run: a run after another must not stack its headers behind the first.
  factAt_ = -1;
  if (ftruncate(fd_, 0) != 0) return errno;
  if (int error = WriteAll(fd_, bytes, 0); error != 0) return error;
  factAt_ = factAt;
  return 0;
}

int LoopbackWavFile::UpdateFact(uint32_t frames) {
  if (fd_ < 0 || factAt_ < 0) return EBADF;
  std::vector<uint8_t> bytes;
  PutU32(&bytes, frames);
  return WriteAll(fd_, bytes, static_cast<off_t>(factAt_));
}
