// The real system calls behind V4l2Io.
#include "platform/mediagraph/V4l2Io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace mediagraph {
namespace {

class SystemIo : public V4l2Io {
 public:
  // O_CLOEXEC keeps camera descriptors out of any program this process executes.
  int Open(const char* path, int flags) override { return open(path, flags | O_CLOEXEC); }
  int Close(int fd) override { return close(fd); }
  // Only ioctl is retried on EINTR. Poll returns the interruption to its caller.
  int Ioctl(int fd, unsigned long request, void* arg) override {
    int rc;
    do {
      rc = ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc;
  }
  void* Mmap(size_t length, int prot, int flags, int fd, off_t offset) override {
    return mmap(nullptr, length, prot, flags, fd, offset);
  }
  int Munmap(void* address, size_t length) override { return munmap(address, length); }
  int Poll(pollfd* fds, nfds_t count, int timeoutMs) override {
    return poll(fds, count, timeoutMs);
  }
};

}  // namespace

V4l2Io& SystemV4l2Io() {
  // Never deleted, so the reference stays valid even during static destruction.
  static SystemIo* io = new SystemIo();  // outlives every thread that opens a camera
  return *io;
}

}  // namespace mediagraph
