// Filters and pins: the base behaviours every filter of the media graph shares (connection with
// media-type negotiation, allocators, state changes, synchronous sample delivery).
// Threads: connections and state changes come from one control thread (the graph's caller);
// Receive/Deliver run on the streaming thread of the source upstream. Connections change only
// while the filters are stopped, so the streaming thread may read them without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mediagraph/GraphTypes.h"
#include "platform/mediagraph/MediaSample.h"
#include "platform/mediagraph/MediaType.h"

namespace mediagraph {

enum class PinDirection { Input, Output };
enum class FilterState { Stopped, Paused, Running };

class BaseFilter;

// What a filter reports to the graph it belongs to (events of its streaming thread).
class GraphEventSink {
 public:
  virtual ~GraphEventSink() = default;
  virtual void NotifyEvent(long code, intptr_t param1, intptr_t param2) = 0;
};

class BasePin {
 public:
  BasePin(BaseFilter* filter, std::wstring name, PinDirection direction);
  virtual ~BasePin();
  BasePin(const BasePin&) = delete;
  BasePin& operator=(const BasePin&) = delete;

  PinDirection QueryDirection() const { return direction_; }
  const std::wstring& Name() const { return name_; }
  BaseFilter* Filter() const { return filter_; }
  BasePin* ConnectedTo() const { return connected_; }
  bool IsConnected() const { return connected_ != nullptr; }
  // The type of the connection; VFW_E_NOT_CONNECTED while unconnected.
  HRESULT ConnectionMediaType(MediaType* out) const;
  // Every type the pin offers, in order of preference (GetMediaType from position 0).
  std::vector<MediaType> EnumMediaTypes();

  // Whether the pin can take this type. Required of every pin.
  virtual HRESULT CheckMediaType(const MediaType& mt) = 0;
  // The pin's preferred types by position: S_OK with a type, VFW_S_NO_MORE_ITEMS past the last.
  virtual HRESULT GetMediaType(int position, MediaType* mt);
  // Records the connection type.
  virtual HRESULT SetMediaType(const MediaType& mt);
  virtual HRESULT CheckConnect(BasePin* peer);
  virtual HRESULT CompleteConnect(BasePin* peer);
  virtual HRESULT BreakConnect();
  // Called when the filter leaves and enters the stopped state.
  virtual HRESULT Active() { return S_OK; }
  virtual HRESULT Inactive() { return S_OK; }

  // Breaks this side of the connection.
  HRESULT Disconnect();

 protected:
  BaseFilter* const filter_;
  const std::wstring name_;
  const PinDirection direction_;
  BasePin* connected_ = nullptr;
  MediaType mt_;  // the connection type
};

class BaseInputPin : public BasePin {
 public:
  BaseInputPin(BaseFilter* filter, std::wstring name);

  // The output pin's side of connecting: check, take the type, complete.
  HRESULT ReceiveConnection(BasePin* connector, const MediaType& mt);
  // One sample, on the streaming thread. The base refuses while the filter is stopped.
  virtual HRESULT Receive(MediaSample* sample);
  virtual HRESULT EndOfStream();
  // The allocator this pin would like the upstream pin to use (created on first request).
  virtual std::shared_ptr<MemAllocator> GetAllocator();
  // Buffer needs of this pin; E_NOTIMPL when it has none.
  virtual HRESULT GetAllocatorRequirements(AllocatorProperties* props);
  virtual HRESULT NotifyAllocator(const std::shared_ptr<MemAllocator>& allocator);
  HRESULT BreakConnect() override;

 protected:
  // S_OK while the filter is paused or running.
  HRESULT CheckStreaming() const;
  std::shared_ptr<MemAllocator> allocator_;
};

class BaseOutputPin : public BasePin {
 public:
  BaseOutputPin(BaseFilter* filter, std::wstring name);

  // Connects to receiver: tries this pin's types, then the receiver's, keeping only those of
  // majorType when one is given, until one passes both pins and the buffer negotiation.
  HRESULT Connect(BaseInputPin* receiver, const MajorType* majorType = nullptr);
  // Sets the allocator's properties for this connection. Required of every output pin.
  virtual HRESULT DecideBufferSize(MemAllocator* allocator, AllocatorProperties* request) = 0;

  HRESULT GetDeliveryBuffer(SampleRef* out);
  // Passes a sample to the connected input pin (synchronously, on the caller's thread).
  HRESULT Deliver(MediaSample* sample);
  HRESULT DeliverEndOfStream();
  BaseInputPin* InputPeer() const { return inputPeer_; }
  MemAllocator* Allocator() const { return allocator_.get(); }

  // Commit and decommit the allocator.
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT BreakConnect() override;

 protected:
  virtual HRESULT DecideAllocator(BaseInputPin* receiver);
  HRESULT AttemptConnection(BaseInputPin* receiver, const MediaType& mt);

  BaseInputPin* inputPeer_ = nullptr;
  std::shared_ptr<MemAllocator> allocator_;
};

class BaseFilter {
 public:
  BaseFilter(const GUID& classId, std::wstring name);
  virtual ~BaseFilter();
  BaseFilter(const BaseFilter&) = delete;
  BaseFilter& operator=(const BaseFilter&) = delete;

  GUID GetClassID() const { return classId_; }
  // The name given when the filter joined a graph (or at construction).
  std::wstring Name() const;

  virtual int GetPinCount() = 0;
  virtual BasePin* GetPin(int n) = 0;

  FilterState State() const { return state_.load(); }
  // State changes. Pins become active when the filter leaves the stopped state and inactive when
  // it returns to it; a pin that refuses to become active leaves the filter stopped.
  virtual HRESULT Stop();
  virtual HRESULT Pause();
  virtual HRESULT Run();

  // Posts an event to the graph, when the filter belongs to one. Any thread.
  HRESULT NotifyEvent(long code, intptr_t param1, intptr_t param2);
  // Called by the graph: joining (sink and name) and leaving (nullptr).
  void JoinGraph(GraphEventSink* graph, const std::wstring& name);

 protected:
  std::atomic<FilterState> state_{FilterState::Stopped};

 private:
  const GUID classId_;
  mutable std::mutex graphMu_;
  GraphEventSink* graph_ = nullptr;  // guarded by graphMu_
  std::wstring name_;                // guarded by graphMu_
};

// The first pin of the filter with that direction that is not connected yet; null when none.
BasePin* FindUnconnectedPin(BaseFilter* filter, PinDirection direction);

}  // namespace mediagraph
