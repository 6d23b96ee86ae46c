// V4l2Io: the system calls the V4L2 camera code makes (open, close, ioctl, mmap, munmap, poll),
// behind a seam so that tests can answer them as a camera would. Any thread; an implementation
// must be safe from several at once.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

namespace mediagraph {

class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  // Each as the system call: -1 (Mmap: MAP_FAILED) with errno set on failure.
  virtual int Open(const char* path, int flags) = 0;
  virtual int Close(int fd) = 0;
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* Mmap(size_t length, int prot, int flags, int fd, off_t offset) = 0;
  virtual int Munmap(void* address, size_t length) = 0;
  virtual int Poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
};

// The system's own calls (an ioctl interrupted by a signal is made again). Never destroyed.
V4l2Io& SystemV4l2Io();

}  // namespace mediagraph
