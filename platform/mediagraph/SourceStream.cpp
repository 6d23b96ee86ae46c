// The streaming thread of a source pin: get a buffer, fill it, deliver it, until told to stop.
#include "platform/mediagraph/SourceStream.h"

#include <system_error>

namespace mediagraph {

SourceStream::SourceStream(BaseFilter* filter, std::wstring name)
    : BaseOutputPin(filter, std::move(name)) {}

SourceStream::~SourceStream() { StopThread(); }

// Starts a thread only for a connected pin; an earlier thread, such as one that ended after end of
// stream, is joined first, since assigning to a joinable std::thread terminates.
HRESULT SourceStream::Active() {
  HRESULT hr = BaseOutputPin::Active();
  if (FAILED(hr) || !IsConnected()) return hr;
  StopThread();
  {
    std::lock_guard lock(mu_);
    stop_ = false;
  }
  try {
    thread_ = std::thread(&SourceStream::ThreadLoop, this);
  } catch (const std::system_error&) {
    // Undoes the base activation when no thread could be created.
    BaseOutputPin::Inactive();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Raising stop_ before the base call ends any WaitForStop at once; the join comes last, after
// every wait is released.
HRESULT SourceStream::Inactive() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  HRESULT hr = BaseOutputPin::Inactive();  // wakes a GetBuffer that waits for a free sample
  StopThread();
  return hr;
}

void SourceStream::StopThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SourceStream::StopRequested() const {
  std::lock_guard lock(mu_);
  return stop_;
}

// True once a stop is requested, false when the deadline passes first; the predicate covers a stop
// set before waiting.
bool SourceStream::WaitForStop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return wake_.wait_until(lock, deadline, [this] { return stop_; });
}

void SourceStream::ThreadLoop() {
  HRESULT hr = OnThreadStartPlay();
  if (FAILED(hr)) {
    filter_->NotifyEvent(EC_ERRORABORT, hr, 0);
    return;
  }
  while (!StopRequested()) {
    SampleRef sample;
    hr = GetDeliveryBuffer(&sample);
    if (FAILED(hr)) break;  // decommitted: the filter is stopping
    hr = FillBuffer(sample.get());
    // A fill interrupted by a stop is neither delivered nor reported; S_FALSE from FillBuffer
    // means end of stream.
    if (StopRequested()) break;
    if (hr == S_FALSE) {
      DeliverEndOfStream();
      break;
    }
    if (SUCCEEDED(hr)) hr = Deliver(sample.get());
    if (FAILED(hr)) {
      if (!StopRequested()) filter_->NotifyEvent(EC_ERRORABORT, hr, 0);
      break;
    }
  }
}

}  // namespace mediagraph
