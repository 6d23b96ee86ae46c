// FilterGraph: holds filters, connects them (directly or through a filter already added), runs
// and stops them together, and queues the events their streaming threads post. Threads: one
// control thread at a time calls the control operations (serialised by the graph's lock); any
// thread may post events; GetEvent and the event handle serve an event thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mediagraph/BaseFilter.h"

namespace mediagraph {

constexpr HRESULT VFW_E_NOT_IN_GRAPH = static_cast<HRESULT>(0x8004025Fu);

// A capture pin's format control: the current format, a new format, and the formats offered
// (EnumMediaTypes on the pin).
class StreamConfig {
 public:
  virtual ~StreamConfig() = default;
  virtual HRESULT GetFormat(MediaType* out) = 0;
  // Fails, changing nothing, when the device would have to adjust the request.
  virtual HRESULT SetFormat(const MediaType& mt) = 0;
};

// A capture pin's buffer negotiation: the buffers the application would like.
class BufferNegotiation {
 public:
  virtual ~BufferNegotiation() = default;
  virtual HRESULT SuggestAllocatorProperties(const AllocatorProperties& props) = 0;
};

// The capture pin of a device filter: its first output pin offering a StreamConfig, else its
// first output pin; null when it has no output pin.
BaseOutputPin* FindCapturePin(BaseFilter* filter);
// The capture pin's StreamConfig when its current format has that major type (None: any).
StreamConfig* FindStreamConfig(BaseFilter* filter, MajorType majorType);

class FilterGraph : public GraphEventSink {
 public:
  // Events kept for the event thread; when it falls this far behind, newer events are dropped
  // (the first abort is the one that matters) and counted.
  static constexpr size_t kMaxQueuedEvents = 64;

  FilterGraph();
  ~FilterGraph() override;
  FilterGraph(const FilterGraph&) = delete;
  FilterGraph& operator=(const FilterGraph&) = delete;

  HRESULT AddFilter(const std::shared_ptr<BaseFilter>& filter, const std::wstring& name);
  HRESULT RemoveFilter(BaseFilter* filter);
  std::vector<std::shared_ptr<BaseFilter>> Filters() const;

  // Connects the source's capture pin to the sink's input pin: directly when a type passes both,
  // else through the first filter already added (in the order added) that bridges them; else
  // VFW_E_CANNOT_CONNECT with nothing left connected. majorType limits the source's types.
  HRESULT RenderStream(const MajorType* majorType, BaseFilter* source, BaseFilter* sink);

  // Run starts every filter, sinks first; Stop stops them sources first and returns only when
  // every streaming thread has ended, so nothing is delivered after it.
  HRESULT Run();
  HRESULT Pause();
  HRESULT Stop();
  FilterState State() const;

  // Live graphs have no duration or position.
  HRESULT GetDuration(LONGLONG* duration);
  HRESULT SetPositions(LONGLONG* current, LONGLONG* stop);
  // Only "no clock" is accepted: samples are rendered as they arrive.
  HRESULT SetSyncSource(const void* clock);

  // A file descriptor that is readable while events are queued (for poll).
  HRESULT GetEventHandle(int* fd);
  // The oldest event; waits up to timeoutMs (0: no wait). E_ABORT when none came.
  HRESULT GetEvent(long* code, intptr_t* param1, intptr_t* param2, int timeoutMs);
  HRESULT FreeEventParams(long code, intptr_t param1, intptr_t param2);
  void NotifyEvent(long code, intptr_t param1, intptr_t param2) override;
  uint64_t DroppedEvents() const;

 private:
  struct Event {
    long code;
    intptr_t param1;
    intptr_t param2;
  };
  // Filters with every upstream filter before them.
  std::vector<BaseFilter*> UpstreamFirst() const;
  bool Contains(BaseFilter* filter) const;
  HRESULT StopLocked();

  mutable std::mutex controlMu_;
  std::vector<std::shared_ptr<BaseFilter>> filters_;  // guarded by controlMu_
  FilterState state_ = FilterState::Stopped;          // guarded by controlMu_

  mutable std::mutex eventMu_;
  std::condition_variable eventCv_;
  std::deque<Event> events_;  // guarded by eventMu_
  uint64_t dropped_ = 0;      // guarded by eventMu_
  int eventFd_ = -1;
};

}  // namespace mediagraph
