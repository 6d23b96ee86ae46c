// Samples and the allocator: a fixed set of equal buffers handed out one at a time.
#include "platform/mediagraph/MediaSample.h"

#include <chrono>

namespace mediagraph {

HRESULT MediaSample::SetActualDataLength(long length) {
  // Any length from 0 up to the buffer size is accepted, inclusive.
  if (length < 0 || length > size_) return E_INVALIDARG;
  actual_ = length;
  return S_OK;
}

HRESULT MediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) const {
  if (!start || !end) return E_POINTER;
  if (!time_) return E_FAIL;
  *start = time_->first;
  *end = time_->second;
  return S_OK;
}

HRESULT MediaSample::SetTime(const REFERENCE_TIME* start, const REFERENCE_TIME* end) {
  if (!start) {
    time_.reset();
  } else {
    // A missing end makes the span one unit long: start 500 gives end 501.
    time_.emplace(*start, end ? *end : *start + 1);
  }
  return S_OK;
}

HRESULT MediaSample::GetMediaTime(LONGLONG* start, LONGLONG* end) const {
  if (!start || !end) return E_POINTER;
  if (!mediaTime_) return E_FAIL;
  *start = mediaTime_->first;
  *end = mediaTime_->second;
  return S_OK;
}

HRESULT MediaSample::SetMediaTime(const LONGLONG* start, const LONGLONG* end) {
  if (!start) {
    mediaTime_.reset();
  } else {
    mediaTime_.emplace(*start, end ? *end : *start + 1);
  }
  return S_OK;
}

HRESULT MediaSample::GetCaptureTime(int64_t* monotonicUs) const {
  if (!monotonicUs) return E_POINTER;
  // A missing capture time is S_FALSE, not a failure, and leaves *monotonicUs untouched.
  if (!captured_) return S_FALSE;
  *monotonicUs = *captured_;
  return S_OK;
}

void MediaSample::SetMediaType(const MediaType* mt) {
  if (mt) {
    mediaType_ = *mt;
  } else {
    mediaType_.reset();
  }
}

// Every per-use field is cleared, but data_ and size_ stay, so the buffer can be reused.
void MediaSample::Reset() {
  actual_ = 0;
  time_.reset();
  mediaTime_.reset();
  captured_.reset();
  sync_ = preroll_ = discontinuity_ = false;
  mediaType_.reset();
}

void SampleReturner::operator()(MediaSample* sample) const {
  // As the SampleRef deleter, this hands the sample back to its allocator instead of deleting it.
  if (sample && allocator) allocator->Return(sample);
}

std::shared_ptr<MemAllocator> MemAllocator::Create() {
  return std::shared_ptr<MemAllocator>(new MemAllocator());
}

MemAllocator::~MemAllocator() = default;

HRESULT MemAllocator::SetProperties(const AllocatorProperties& request,
                                    AllocatorProperties* actual) {
  if (!actual) return E_POINTER;
  if (request.cBuffers < 0 || request.cbBuffer < 0 || request.cbAlign < 0 || request.cbPrefix < 0) {
    return E_INVALIDARG;
  }
  std::lock_guard lock(mu_);
  if (committed_) return VFW_E_ALREADY_COMMITTED;
  if (outstanding_ > 0) return VFW_E_BUFFERS_OUTSTANDING;
  AllocatorProperties granted = request;
  // cbBuffer is rounded up to a multiple of cbAlign: 1000 with cbAlign 64 leaves 40 over, so 24 is
  // added, giving 1024. A cbAlign of 0 becomes 1 only after this step.
  if (granted.cbAlign > 1 && granted.cbBuffer % granted.cbAlign != 0) {
    granted.cbBuffer += granted.cbAlign - granted.cbBuffer % granted.cbAlign;
  }
  if (granted.cbAlign == 0) granted.cbAlign = 1;
  // Buffers are dropped only when count, size or prefix change; Commit then rebuilds them. This is
  // allowed because the allocator is uncommitted and no sample is outstanding.
  if (granted.cBuffers != props_.cBuffers || granted.cbBuffer != props_.cbBuffer ||
      granted.cbPrefix != props_.cbPrefix) {
    all_.clear();
    free_.clear();
    memory_.clear();
  }
  props_ = granted;
  *actual = granted;
  return S_OK;
}

HRESULT MemAllocator::GetProperties(AllocatorProperties* out) const {
  if (!out) return E_POINTER;
  std::lock_guard lock(mu_);
  *out = props_;
  return S_OK;
}

HRESULT MemAllocator::Commit() {
  std::lock_guard lock(mu_);
  if (committed_) return S_OK;
  if (props_.cBuffers <= 0 || props_.cbBuffer <= 0) return VFW_E_SIZENOTSET;
  // Buffers kept from a Decommit that still had samples outstanding are reused rather than
  // rebuilt.
  if (all_.empty()) {
    // Each slot holds prefix, buffer and kPadding; a sample's data starts after its prefix, so
    // three 1024-byte buffers with no prefix take 3 × (1024 + kPadding) bytes.
    const size_t stride = static_cast<size_t>(props_.cbBuffer + props_.cbPrefix + kPadding);
    try {
      memory_.assign(stride * static_cast<size_t>(props_.cBuffers), 0);
      for (long i = 0; i < props_.cBuffers; ++i) {
        auto sample = std::make_unique<MediaSample>();
        sample->data_ = memory_.data() + stride * static_cast<size_t>(i) + props_.cbPrefix;
        sample->size_ = props_.cbBuffer;
        free_.push_back(sample.get());
        all_.push_back(std::move(sample));
      }
    } catch (const std::bad_alloc&) {
      // On allocation failure the allocator is left empty and uncommitted.
      all_.clear();
      free_.clear();
      memory_.clear();
      return E_OUTOFMEMORY;
    }
  }
  committed_ = true;
  return S_OK;
}

HRESULT MemAllocator::Decommit() {
  std::lock_guard lock(mu_);
  committed_ = false;
  // With samples outstanding, the memory stays until the last Return frees it. notify_all wakes
  // every GetBuffer waiter, which then returns VFW_E_NOT_COMMITTED.
  if (outstanding_ == 0) {
    free_.clear();
    all_.clear();
    memory_.clear();
  }
  freed_.notify_all();
  return S_OK;
}

HRESULT MemAllocator::GetBuffer(SampleRef* out) {
  std::unique_lock lock(mu_);
  return GetBufferLocked(lock, out, std::nullopt);
}

HRESULT MemAllocator::GetBuffer(SampleRef* out, int timeoutMs) {
  std::unique_lock lock(mu_);
  return GetBufferLocked(lock, out, timeoutMs);
}

HRESULT MemAllocator::GetBufferLocked(std::unique_lock<std::mutex>& lock, SampleRef* out,
                                      std::optional<int> timeoutMs) {
  if (!out) return E_POINTER;
  auto ready = [this] { return !committed_ || !free_.empty(); };
  if (timeoutMs) {
    if (!freed_.wait_for(lock, std::chrono::milliseconds(*timeoutMs), ready)) return E_ABORT;
  } else {
    freed_.wait(lock, ready);
  }
  if (!committed_) return VFW_E_NOT_COMMITTED;
  // Free buffers are reused last-in, first-out.
  MediaSample* sample = free_.back();
  free_.pop_back();
  ++outstanding_;
  *out = SampleRef(sample, SampleReturner{shared_from_this()});
  return S_OK;
}

void MemAllocator::Return(MediaSample* sample) {
  std::lock_guard lock(mu_);
  sample->Reset();
  --outstanding_;
  if (committed_) {
    free_.push_back(sample);
  } else if (outstanding_ == 0) {
    free_.clear();
    all_.clear();
    memory_.clear();
    return;
  } else {
    free_.push_back(sample);
  }
  freed_.notify_one();
}

}  // namespace mediagraph
