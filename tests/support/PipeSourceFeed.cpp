// The pipe source's feed: blocks made or handed on, the FIFO followed across its re-making.
#include "tests/support/PipeSourceFeed.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

namespace testsupport {
namespace {

// A source that took nothing from its FIFO for this long is not read; one that is may leave this
// much sound waiting there for a while.
constexpr double kUnreadSeconds = 0.2;
constexpr double kMostWaitingSeconds = 0.2;
// The blocks the feed makes itself, as a device's period.
constexpr int kBlockMs = 20;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool PipeSourceFeed::Start(const Options& options) {
  Stop();
  options_ = options;
  stop_ = false;
  if (options.withInput) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    inputRead_ = fds[0];
    inputWrite_ = fds[1];
  }
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void PipeSourceFeed::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&inputRead_, &inputWrite_, &fifo_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void PipeSourceFeed::Loop() {
  // A write to a FIFO whose reader has gone fails with EPIPE instead of ending the test.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  const size_t blockSamples = static_cast<size_t>(options_.rate * kBlockMs / 1000);
  std::vector<int16_t> block;
  std::vector<uint8_t> bytes;  // input not yet handed on: less than a sample
  auto due = std::chrono::steady_clock::now();
  while (!stop_) {
    block.clear();
    if (inputRead_ >= 0) {
      pollfd p{inputRead_, POLLIN, 0};
      if (poll(&p, 1, kBlockMs) <= 0) continue;
      uint8_t buffer[4096];
      const ssize_t n = read(inputRead_, buffer, sizeof buffer);
      if (n <= 0) continue;
      bytes.insert(bytes.end(), buffer, buffer + n);
      block.resize(bytes.size() / 2);
      std::copy_n(bytes.begin(), block.size() * 2, reinterpret_cast<uint8_t*>(block.data()));
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(block.size() * 2));
    } else {
      block.assign(blockSamples, 0);
      due += std::chrono::milliseconds(kBlockMs);
      std::this_thread::sleep_until(due);
    }
    for (int16_t& v : block) {
      noise_ = noise_ * 1664525u + 1013904223u;
      int sample = v + static_cast<int>(noise_ >> 16) % (2 * options_.noise + 1) - options_.noise;
      if (options_.toneHz > 0) {
        sample += static_cast<int>(options_.toneAmplitude * std::sin(phase_));
        phase_ = std::fmod(phase_ + 2 * M_PI * options_.toneHz / options_.rate, 2 * M_PI);
      }
      v = static_cast<int16_t>(std::clamp(sample, -32768, 32767));
    }
    Write(block.data(), block.size());
  }
}

void PipeSourceFeed::Write(const int16_t* samples, size_t count) {
  if (fifo_ >= 0) {
    // A module loaded again made a FIFO of its own: the one held has no reader any more.
    struct stat held {
    }, there{};
    if (fstat(fifo_, &held) != 0 || stat(options_.fifo.c_str(), &there) != 0 ||
        held.st_ino != there.st_ino) {
      close(fifo_);
      fifo_ = -1;
    }
  }
  if (fifo_ < 0) {
    fifo_ = open(options_.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0) return;  // no source: the sound is lost
    taken_ = Now() - kUnreadSeconds;
    left_ = 0;
  }
  int queued = 0;
  if (ioctl(fifo_, FIONREAD, &queued) != 0) return;
  const double now = Now();
  if (queued < left_) taken_ = now;
  left_ = queued;
  const int bytes = static_cast<int>(count * sizeof(int16_t));
  const int mostWaiting = static_cast<int>(options_.rate * kMostWaitingSeconds) * 2;
  if (queued != 0 && (now - taken_ >= kUnreadSeconds || queued + bytes > mostWaiting)) return;
  const ssize_t n = write(fifo_, samples, static_cast<size_t>(bytes));
  if (n > 0) {
    left_ += static_cast<int>(n);
  } else if (n < 0 && errno == EPIPE) {
    close(fifo_);
    fifo_ = -1;
  }
}

}  // namespace testsupport
