// The media graph layer with tiny fake filters: connection rules, run and stop, events, allocator.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/mediagraph/BaseRenderer.h"
#include "platform/mediagraph/FilterGraph.h"
#include "platform/mediagraph/SourceStream.h"
#include "platform/mediagraph/TransformFilter.h"

using namespace mediagraph;
using namespace std::chrono_literals;

namespace {

// A 4 by 2 picture at 24 bits has 12-byte rows, already a multiple of 4, so the image is 2 * 12 =
// 24 bytes.
MediaType VideoType(SubType subtype) {
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = 4;
  h.biHeight = 2;
  h.biBitCount = 24;
  h.biSizeImage = 24;
  return MakeVideoMediaType(subtype, h, 0);
}

// The counters are atomic because the streaming thread updates them while the test thread reads
// them.
class FakeSource : public BaseFilter {
 public:
  // Delivers samples as fast as the downstream takes them; ends the stream after `limit`
  // samples (0: never) or fails with `failWith` when set.
  class Pin : public SourceStream {
   public:
    explicit Pin(FakeSource* f) : SourceStream(f, L"Out"), owner_(f) {}
    HRESULT CheckMediaType(const MediaType& mt) override {
      return mt.subtype == owner_->offers ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Exactly one type is listed, at position 0. Position 1 gives VFW_S_NO_MORE_ITEMS, which ends
    // the listing.
    HRESULT GetMediaType(int pos, MediaType* mt) override {
      if (pos < 0) return E_INVALIDARG;
      if (pos > 0) return VFW_S_NO_MORE_ITEMS;
      *mt = VideoType(owner_->offers);
      return S_OK;
    }
    HRESULT DecideBufferSize(MemAllocator* a, AllocatorProperties*) override {
      AllocatorProperties actual;
      // Asks for 2 buffers of 64 bytes with alignment 1. The granted values are not checked.
      return a->SetProperties({2, 64, 1, 0}, &actual);
    }
    // Counts activations so a run test can check one Active and one Inactive for each Run and Stop
    // pair.
    HRESULT Active() override {
      ++owner_->actives;
      return SourceStream::Active();
    }
    HRESULT Inactive() override {
      ++owner_->inactives;
      return SourceStream::Inactive();
    }

   protected:
    // A set failWith wins before anything is counted. Otherwise the count rises before the limit
    // check, so with limit 3 calls 1 to 3 deliver 8-byte samples and call 4 returns S_FALSE. The
    // event test expects that to surface as EC_COMPLETE.
    HRESULT FillBuffer(MediaSample* s) override {
      if (owner_->failWith != S_OK) return owner_->failWith;
      int n = ++owner_->filled;
      if (owner_->limit && n > owner_->limit) return S_FALSE;
      s->SetActualDataLength(8);
      // Waits until the deadline about 1 ms away, so samples are spaced out rather than produced
      // in a tight loop.
      WaitForStop(std::chrono::steady_clock::now() + 1ms);
      return S_OK;
    }

   private:
    FakeSource* owner_;
  };

  explicit FakeSource(SubType offers) : BaseFilter(GUID_NULL, L"src"), offers(offers), pin(this) {}
  // Stopping in the derived destructor ends streaming while the pin and counters still exist. The
  // base destructor runs only after these members are destroyed.
  ~FakeSource() override { Stop(); }
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

  SubType offers;
  int limit = 0;
  HRESULT failWith = S_OK;
  std::atomic<int> filled{0};
  std::atomic<int> actives{0};
  std::atomic<int> inactives{0};
  Pin pin;
};

// Converts only from one subtype to another. With failBuffers set, allocator negotiation fails, so
// any connection through this filter fails too.
class FakeTransform : public TransformFilter {
 public:
  FakeTransform(SubType from, SubType to, bool failBuffers = false)
      : TransformFilter(GUID_NULL, L"xform"), from_(from), to_(to), failBuffers_(failBuffers) {}
  ~FakeTransform() override { Stop(); }
  HRESULT CheckInputType(const MediaType& in) override {
    return in.subtype == from_ ? S_OK : E_INVALIDARG;
  }
  HRESULT CheckTransform(const MediaType& in, const MediaType& out) override {
    return in.subtype == from_ && out.subtype == to_ ? S_OK : E_INVALIDARG;
  }
  HRESULT DecideBufferSize(MemAllocator* a, AllocatorProperties*) override {
    if (failBuffers_) return E_FAIL;
    AllocatorProperties actual;
    return a->SetProperties({1, 64, 1, 0}, &actual);
  }
  HRESULT GetMediaType(int pos, MediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = VideoType(to_);
    return S_OK;
  }
  HRESULT Transform(MediaSample* in, MediaSample* out) override {
    ++transformed;
    // Passes the input length through unchanged, so each sample keeps its 8 bytes.
    return out->SetActualDataLength(in->GetActualDataLength());
  }
  std::atomic<int> transformed{0};

 private:
  SubType from_, to_;
  bool failBuffers_;
};

class FakeRenderer : public BaseRenderer {
 public:
  explicit FakeRenderer(SubType accepts) : BaseRenderer(GUID_NULL, L"sink"), accepts_(accepts) {}
  ~FakeRenderer() override { Stop(); }
  HRESULT CheckMediaType(const MediaType& mt) override {
    return mt.subtype == accepts_ ? S_OK : E_INVALIDARG;
  }
  HRESULT DoRenderSample(MediaSample*) override {
    ++rendered;
    return S_OK;
  }
  std::atomic<int> rendered{0};

 private:
  SubType accepts_;
};

// Source and sink are added to the graph but not connected; each test connects them with
// RenderStream.
struct Chain {
  FilterGraph graph;
  std::shared_ptr<FakeSource> source;
  std::shared_ptr<FakeRenderer> sink;
  Chain(SubType offers, SubType accepts)
      : source(std::make_shared<FakeSource>(offers)),
        sink(std::make_shared<FakeRenderer>(accepts)) {
    graph.AddFilter(source, L"source");
    graph.AddFilter(sink, L"sink");
  }
};

TEST(MediaGraph, RenderStreamConnectsDirectlyThroughAnAddedTransformOrNotAtAll) {
  struct Case {
    const char* name;
    SubType offers, accepts;
    std::vector<std::pair<SubType, SubType>> transforms;
    bool failBuffers;
    HRESULT want;
    int bridge;  // index of the transform that must carry the stream, -1 for none
  };
  // In "direct" the transform is present but unused, because source and sink already agree. In
  // "first added bridge wins", transform 0 rejects YUY2, so of the two matching ones the earlier,
  // index 1, must carry the stream.
  const Case cases[] = {
      {"direct",
       SubType::RGB24,
       SubType::RGB24,
       {{SubType::YUY2, SubType::RGB24}},
       false,
       S_OK,
       -1},
      {"through the transform",
       SubType::YUY2,
       SubType::RGB24,
       {{SubType::YUY2, SubType::RGB24}},
       false,
       S_OK,
       0},
      {"first added bridge wins",
       SubType::YUY2,
       SubType::RGB24,
       {{SubType::YV12, SubType::RGB24},
        {SubType::YUY2, SubType::RGB24},
        {SubType::YUY2, SubType::RGB24}},
       false,
       S_OK,
       1},
      {"no path", SubType::YUY2, SubType::RGB24, {}, false, VFW_E_CANNOT_CONNECT, -1},
      {"transform cannot get buffers",
       SubType::YUY2,
       SubType::RGB24,
       {{SubType::YUY2, SubType::RGB24}},
       true,
       VFW_E_CANNOT_CONNECT,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain(c.offers, c.accepts);
    std::vector<std::shared_ptr<FakeTransform>> transforms;
    for (auto [from, to] : c.transforms) {
      transforms.push_back(std::make_shared<FakeTransform>(from, to, c.failBuffers));
      ASSERT_EQ(chain.graph.AddFilter(transforms.back(), L"t"), S_OK);
    }
    MajorType video = MajorType::Video;
    EXPECT_EQ(chain.graph.RenderStream(&video, chain.source.get(), chain.sink.get()), c.want);
    // A failed RenderStream must leave both ends disconnected, not half connected.
    const bool connected = c.want == S_OK;
    EXPECT_EQ(chain.source->pin.IsConnected(), connected);
    EXPECT_EQ(chain.sink->InputPin()->IsConnected(), connected);
    for (size_t i = 0; i < transforms.size(); ++i) {
      // Only the bridge's input pin may be connected; every other added transform stays idle.
      EXPECT_EQ(transforms[i]->InputPin()->IsConnected(), static_cast<int>(i) == c.bridge) << i;
    }
    if (connected) {
      MediaType at;
      ASSERT_EQ(chain.sink->InputPin()->ConnectionMediaType(&at), S_OK);
      EXPECT_EQ(at.subtype, c.accepts);
    }
  }
}

// The source offers only a video type, so limiting the search to audio leaves nothing to connect.
TEST(MediaGraph, MajorTypeLimitsTheSourceTypes) {
  Chain chain(SubType::RGB24, SubType::RGB24);
  MajorType audio = MajorType::Audio;
  EXPECT_EQ(chain.graph.RenderStream(&audio, chain.source.get(), chain.sink.get()),
            VFW_E_CANNOT_CONNECT);
}

TEST(MediaGraph, RunDeliversAndStopJoinsBeforeReturning) {
  Chain chain(SubType::YUY2, SubType::RGB24);
  auto xform = std::make_shared<FakeTransform>(SubType::YUY2, SubType::RGB24);
  chain.graph.AddFilter(xform, L"t");
  // A null major type places no limit on the source's types.
  ASSERT_EQ(chain.graph.RenderStream(nullptr, chain.source.get(), chain.sink.get()), S_OK);
  // A second round shows the graph can run again after Stop. The counters add up across rounds, so
  // each must equal the round number.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int before = chain.sink->rendered;
    ASSERT_EQ(chain.graph.Run(), S_OK);
    EXPECT_EQ(chain.source->actives, round);
    // Polls for up to 5 s for at least 5 more rendered samples.
    ASSERT_TRUE([&] {
      auto end = std::chrono::steady_clock::now() + 5s;
      while (chain.sink->rendered < before + 5 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
      }
      return chain.sink->rendered >= before + 5;
    }());
    ASSERT_EQ(chain.graph.Stop(), S_OK);
    EXPECT_EQ(chain.source->inactives, round);
    EXPECT_EQ(chain.source->State(), FilterState::Stopped);
    // Every streaming thread has ended: nothing more arrives.
    const int after = chain.sink->rendered;
    // If any streaming thread outlived Stop, the count would still grow during these 30 ms.
    // transformed equal to rendered shows that no sample was left in flight between the two
    // filters.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(chain.sink->rendered, after);
    EXPECT_EQ(xform->transformed, after);
  }
}

TEST(MediaGraph, StreamingThreadEventsReachTheGraphHandle) {
  struct Case {
    const char* name;
    int limit;
    HRESULT failWith;
    long want;
  };
  const Case cases[] = {
      {"end of stream", 3, S_OK, EC_COMPLETE},
      {"source failure", 0, E_FAIL, EC_ERRORABORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain(SubType::RGB24, SubType::RGB24);
    chain.source->limit = c.limit;
    chain.source->failWith = c.failWith;
    ASSERT_EQ(chain.graph.RenderStream(nullptr, chain.source.get(), chain.sink.get()), S_OK);
    int fd = -1;
    ASSERT_EQ(chain.graph.GetEventHandle(&fd), S_OK);
    long code = 0;
    intptr_t p1 = 0, p2 = 0;
    // A zero timeout on an empty queue gives E_ABORT, and the handle polls as not readable.
    EXPECT_EQ(chain.graph.GetEvent(&code, &p1, &p2, 0), E_ABORT);  // empty queue times out
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);

    ASSERT_EQ(chain.graph.Run(), S_OK);
    // Waits up to 5 s for the handle to become readable once streaming has produced an event.
    EXPECT_EQ(poll(&pfd, 1, 5000), 1);
    ASSERT_EQ(chain.graph.GetEvent(&code, &p1, &p2, 0), S_OK);
    EXPECT_EQ(code, c.want);
    // Each event taken with GetEvent is handed back here before the next is read.
    EXPECT_EQ(chain.graph.FreeEventParams(code, p1, p2), S_OK);
    EXPECT_EQ(poll(&pfd, 1, 0), 0);  // drained: the handle is quiet again
    EXPECT_EQ(chain.graph.Stop(), S_OK);
  }
}

TEST(MediaGraph, GraphErrorsPrintTheSignedCode) {
  // E_FAIL is 0x80004005, which as a signed 32-bit value is -2147467259.
  EXPECT_EQ(FormatGraphError(L"Run Error", E_FAIL),
            L"Run Error, return code -2147467259, Unspecified error.");
}

TEST(MediaGraph, LiveGraphHasNoDurationAndNoClock) {
  FilterGraph graph;
  LONGLONG d = 0;
  EXPECT_EQ(graph.GetDuration(&d), E_NOTIMPL);
  // A null clock is accepted; any real pointer gets E_NOTIMPL.
  EXPECT_EQ(graph.SetSyncSource(nullptr), S_OK);
  int notAClock = 0;
  EXPECT_EQ(graph.SetSyncSource(&notAClock), E_NOTIMPL);
}

TEST(MemAllocator, GrantsWhatWasAskedAndBlocksUntilASampleReturns) {
  auto alloc = MemAllocator::Create();
  AllocatorProperties actual;
  ASSERT_EQ(alloc->SetProperties({6, 4096, 4, 0}, &actual), S_OK);
  EXPECT_EQ(actual.cBuffers, 6);
  EXPECT_EQ(actual.cbBuffer, 4096);
  EXPECT_EQ(actual.cbAlign, 4);
  // A 10-byte buffer at alignment 4 rounds up to 12.
  ASSERT_EQ(alloc->SetProperties({1, 10, 4, 0}, &actual), S_OK);
  EXPECT_EQ(actual.cbBuffer, 12);  // rounded up to the alignment

  SampleRef none;
  // Before Commit no buffer can be had, even with a zero wait.
  EXPECT_EQ(alloc->GetBuffer(&none, 0), VFW_E_NOT_COMMITTED);
  ASSERT_EQ(alloc->Commit(), S_OK);
  EXPECT_EQ(alloc->SetProperties({2, 10, 1, 0}, &actual), VFW_E_ALREADY_COMMITTED);
  SampleRef held;
  ASSERT_EQ(alloc->GetBuffer(&held), S_OK);
  EXPECT_EQ(held->GetSize(), 12);
  // The only buffer is held, so a wait bounded at 20 ends in E_ABORT.
  EXPECT_EQ(alloc->GetBuffer(&none, 20), E_ABORT);

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    SampleRef s;
    if (alloc->GetBuffer(&s) == S_OK) got = true;
  });
  // Gives the waiter time to block. got still false shows it is waiting and has not failed early.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got);
  held.reset();  // returning the sample wakes the waiter
  waiter.join();
  EXPECT_TRUE(got);

  // Decommit wakes a waiter with "not committed".
  ASSERT_EQ(alloc->GetBuffer(&held), S_OK);
  HRESULT waited = S_OK;
  std::thread blocked([&] {
    SampleRef s;
    waited = alloc->GetBuffer(&s);
  });
  std::this_thread::sleep_for(20ms);
  alloc->Decommit();
  blocked.join();
  EXPECT_EQ(waited, VFW_E_NOT_COMMITTED);
}

}  // namespace
