// Media samples and the allocator that owns them. The streaming thread takes a sample with
// GetBuffer, fills it and delivers it; dropping the SampleRef returns it to its allocator. The
// allocator's state is guarded by its own lock, so Decommit from the control thread wakes a
// streaming thread blocked in GetBuffer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/mediagraph/GraphTypes.h"
#include "platform/mediagraph/MediaType.h"

namespace mediagraph {

class MemAllocator;

class MediaSample {
 public:
  BYTE* GetPointer() { return data_; }
  long GetSize() const { return size_; }
  long GetActualDataLength() const { return actual_; }
  HRESULT SetActualDataLength(long length);

  // S_OK with both times when the sample has them, VFW_E_SAMPLE_TIME_NOT_SET (E_FAIL here)
  // otherwise; SetTime(nullptr, nullptr) clears them.
  HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) const;
  HRESULT SetTime(const REFERENCE_TIME* start, const REFERENCE_TIME* end);
  HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) const;
  HRESULT SetMediaTime(const LONGLONG* start, const LONGLONG* end);

  // The flags answer S_OK for set and S_FALSE for clear.
  HRESULT IsSyncPoint() const { return sync_ ? S_OK : S_FALSE; }
  HRESULT SetSyncPoint(bool on) {
    sync_ = on;
    return S_OK;
  }
  HRESULT IsPreroll() const { return preroll_ ? S_OK : S_FALSE; }
  HRESULT SetPreroll(bool on) {
    preroll_ = on;
    return S_OK;
  }
  HRESULT IsDiscontinuity() const { return discontinuity_ ? S_OK : S_FALSE; }
  HRESULT SetDiscontinuity(bool on) {
    discontinuity_ = on;
    return S_OK;
  }
  // When a live source captured the sample's last byte (a sink's monitor: when it was played),
  // in microseconds on the monotonic clock (std::chrono::steady_clock); it may lie ahead of now.
  // S_FALSE when the source did not say. Stream times (GetTime) stay the source's own.
  HRESULT GetCaptureTime(int64_t* monotonicUs) const;
  void SetCaptureTime(std::optional<int64_t> monotonicUs) { captured_ = monotonicUs; }
  // A sample may carry a changed media type (for example a new picture size).
  const MediaType* GetMediaType() const { return mediaType_ ? &*mediaType_ : nullptr; }
  void SetMediaType(const MediaType* mt);

 private:
  friend class MemAllocator;
  void Reset();

  BYTE* data_ = nullptr;
  long size_ = 0;
  long actual_ = 0;
  std::optional<std::pair<REFERENCE_TIME, REFERENCE_TIME>> time_;
  std::optional<std::pair<LONGLONG, LONGLONG>> mediaTime_;
  std::optional<int64_t> captured_;
  bool sync_ = false;
  bool preroll_ = false;
  bool discontinuity_ = false;
  std::optional<MediaType> mediaType_;
};

// Returns a sample to its allocator when the last user lets go of it.
struct SampleReturner {
  std::shared_ptr<MemAllocator> allocator;
  void operator()(MediaSample* sample) const;
};
using SampleRef = std::unique_ptr<MediaSample, SampleReturner>;

struct AllocatorProperties {
  long cBuffers = 0;
  long cbBuffer = 0;
  long cbAlign = 0;
  long cbPrefix = 0;
};

class MemAllocator : public std::enable_shared_from_this<MemAllocator> {
 public:
  // Zeroed bytes after every buffer: FFmpeg's optimised readers may look a little past the end
  // of a picture's last line.
  static constexpr size_t kPadding = 64;

  static std::shared_ptr<MemAllocator> Create();
  ~MemAllocator();

  // Records the wanted buffers; only while decommitted. actual receives what will be granted
  // (the alignment rounds the size up; 0 or 1 means no alignment).
  HRESULT SetProperties(const AllocatorProperties& request, AllocatorProperties* actual);
  HRESULT GetProperties(AllocatorProperties* out) const;
  // Allocates the buffers; GetBuffer works from here until Decommit.
  HRESULT Commit();
  // Stops handing out samples and wakes every waiting GetBuffer (which then fails). Memory is
  // freed once every sample has come back.
  HRESULT Decommit();
  // Waits until a sample is free (without limit, as delivery may); VFW_E_NOT_COMMITTED when the
  // allocator is or becomes decommitted.
  HRESULT GetBuffer(SampleRef* out);
  // The same with a deadline; E_ABORT when it passes.
  HRESULT GetBuffer(SampleRef* out, int timeoutMs);

 private:
  MemAllocator() = default;
  friend struct SampleReturner;
  void Return(MediaSample* sample);
  HRESULT GetBufferLocked(std::unique_lock<std::mutex>& lock, SampleRef* out,
                          std::optional<int> timeoutMs);

  mutable std::mutex mu_;
  std::condition_variable freed_;
  AllocatorProperties props_;                      // guarded by mu_
  bool committed_ = false;                         // guarded by mu_
  std::vector<std::unique_ptr<MediaSample>> all_;  // guarded by mu_
  std::vector<MediaSample*> free_;                 // guarded by mu_
  std::vector<uint8_t> memory_;                    // guarded by mu_
  int outstanding_ = 0;                            // guarded by mu_
};

}  // namespace mediagraph
