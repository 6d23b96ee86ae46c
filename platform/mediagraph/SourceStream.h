// SourceStream: an output pin with a streaming thread of its own, which fills samples and pushes
// them downstream until the filter stops. Threads: Active/Inactive on the control thread; the
// streaming thread runs FillBuffer and the whole downstream delivery.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/mediagraph/BaseFilter.h"

namespace mediagraph {

class SourceStream : public BaseOutputPin {
 public:
  SourceStream(BaseFilter* filter, std::wstring name);
  ~SourceStream() override;

  // Commits the allocator and starts the streaming thread.
  HRESULT Active() override;
  // Asks the thread to stop, wakes it (a waiting GetBuffer or WaitForStop) and joins it, so no
  // sample leaves this pin once Inactive has returned.
  HRESULT Inactive() override;

 protected:
  // Fills one sample: S_OK delivers it, S_FALSE ends the stream (end of stream is sent), a failure
  // ends the stream and is reported to the graph as EC_ERRORABORT.
  virtual HRESULT FillBuffer(MediaSample* sample) = 0;
  // Called on the streaming thread before the first FillBuffer of each run.
  virtual HRESULT OnThreadStartPlay() { return S_OK; }

  bool StopRequested() const;
  // Sleeps until the deadline; returns true at once when a stop is requested meanwhile.
  bool WaitForStop(std::chrono::steady_clock::time_point deadline);

 private:
  void ThreadLoop();
  void StopThread();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;   // guarded by mu_
  std::thread thread_;  // started and joined on the control thread only
};

}  // namespace mediagraph
