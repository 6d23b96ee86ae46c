// PulseAudio connection, device lists and record streams with bounded waits.
#include "platform/pulse/PulseContext.h"

#include <pulse/rtclock.h>

#include <algorithm>

#include "platform/process/ThreadPriority.h"

namespace pulse {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineIn(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// Runs once on the loop's own thread, which hands out every block a record stream captures: a
// late block is late sound for whoever mixes it.
void RaiseLoopThread(pa_mainloop_api*, void*) { platform::RaiseCallingThreadToRealTime(); }

}  // namespace

std::unique_ptr<Context> Context::Connect(const std::string& appName, int timeoutMs,
                                          std::string* error) {
  std::unique_ptr<Context> c(new Context());
  auto fail = [&](const std::string& why) -> std::unique_ptr<Context> {
    if (error) *error = why;
    return nullptr;
  };
  c->mainloop_.reset(pa_threaded_mainloop_new());
  if (!c->mainloop_) return fail("pa_threaded_mainloop_new failed");
  c->context_.reset(
      pa_context_new(pa_threaded_mainloop_get_api(c->mainloop_.get()), appName.c_str()));
  if (!c->context_) return fail("pa_context_new failed");
  pa_context_set_state_callback(c->context_.get(), &Context::OnContextState, c.get());
  if (pa_context_connect(c->context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(pa_strerror(pa_context_errno(c->context_.get())));
  }
  if (pa_threaded_mainloop_start(c->mainloop_.get()) < 0) return fail("mainloop did not start");
  c->started_ = true;
  Lock lock(*c);
  pa_mainloop_api_once(pa_threaded_mainloop_get_api(c->mainloop_.get()), &RaiseLoopThread, nullptr);
  bool ready = c->WaitLocked(
      [&] {
        pa_context_state_t s = pa_context_get_state(c->context_.get());
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      DeadlineIn(timeoutMs));
  if (!ready) return fail("the sound server did not answer in time");
  if (pa_context_get_state(c->context_.get()) != PA_CONTEXT_READY) {
    return fail(pa_strerror(pa_context_errno(c->context_.get())));
  }
  return c;
}

Context::~Context() {
  if (context_) {
    if (started_) pa_threaded_mainloop_lock(mainloop_.get());
    pa_context_set_state_callback(context_.get(), nullptr, nullptr);
    pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
    pa_context_disconnect(context_.get());
    if (started_) pa_threaded_mainloop_unlock(mainloop_.get());
  }
  if (started_) pa_threaded_mainloop_stop(mainloop_.get());
  context_.reset();
  mainloop_.reset();
}

void Context::OnContextState(pa_context* c, void* self) {
  auto* ctx = static_cast<Context*>(self);
  pa_context_state_t s = pa_context_get_state(c);
  if ((s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) && ctx->onFailure_) ctx->onFailure_();
  ctx->Signal();
}

void Context::SetFailureCallback(std::function<void()> onFailure) {
  Lock lock(*this);
  onFailure_ = std::move(onFailure);
}

bool Context::WatchChanges(pa_subscription_mask_t mask, std::function<void()> onChange,
                           int timeoutMs) {
  {
    Lock lock(*this);
    if (!onChange) mask = PA_SUBSCRIPTION_MASK_NULL;
    onChange_ = std::move(onChange);
    pa_context_set_subscribe_callback(
        context_.get(),
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
          auto* ctx = static_cast<Context*>(self);
          if (ctx->onChange_) ctx->onChange_();
        },
        this);
  }
  return RunSuccessOperation(
      [&](pa_context_success_cb_t cb, void* ud) {
        return pa_context_subscribe(context_.get(), mask, cb, ud);
      },
      timeoutMs);
}

void Context::Signal() { pa_threaded_mainloop_signal(mainloop_.get(), 0); }

bool Context::Ready() const { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; }

bool Context::WaitLocked(const std::function<bool()>& done, Clock::time_point deadline) {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_.get());
  while (!done()) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    // pa_threaded_mainloop_wait has no deadline of its own: a timer on the loop wakes it.
    pa_time_event* timer = pa_context_rttime_new(
        context_.get(), pa_rtclock_now() + static_cast<pa_usec_t>(us) + 1,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* m) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0);
        },
        mainloop_.get());
    pa_threaded_mainloop_wait(mainloop_.get());
    if (timer) api->time_free(timer);
  }
  return true;
}

bool Context::WaitOperation(pa_operation* op, const bool* done, int timeoutMs) {
  if (!op) return false;
  OperationPtr owner(op);
  bool finished = WaitLocked(
      [&] { return *done || pa_operation_get_state(op) != PA_OPERATION_RUNNING || !Ready(); },
      DeadlineIn(timeoutMs));
  if (!finished || !*done) {
    // Cancelled under the lock: its callback cannot run later with a dangling user pointer.
    pa_operation_cancel(op);
    return false;
  }
  return true;
}

namespace {

struct SourceList {
  Context* context;
  std::vector<SourceInfo> items;
  bool done = false;
};

struct SinkList {
  Context* context;
  std::vector<SinkInfo> items;
  bool done = false;
};

std::string Text(const char* s) { return s ? s : ""; }

}  // namespace

bool Context::ListSources(std::vector<SourceInfo>* out, int timeoutMs) {
  if (!out) return false;
  out->clear();
  SourceList list{this, {}};
  Lock lock(*this);
  if (!Ready()) return false;
  pa_operation* op = pa_context_get_source_info_list(
      context_.get(),
      [](pa_context*, const pa_source_info* i, int eol, void* ud) {
        auto* l = static_cast<SourceList*>(ud);
        if (eol) {
          l->done = true;
          l->context->Signal();
          return;
        }
        SourceInfo s;
        s.index = i->index;
        s.name = Text(i->name);
        s.description = Text(i->description);
        s.isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
        s.rate = i->sample_spec.rate;
        s.channels = i->sample_spec.channels;
        l->items.push_back(std::move(s));
      },
      &list);
  if (!WaitOperation(op, &list.done, timeoutMs)) return false;
  std::sort(list.items.begin(), list.items.end(),
            [](const SourceInfo& a, const SourceInfo& b) { return a.index < b.index; });
  *out = std::move(list.items);
  return true;
}

bool Context::ListSinks(std::vector<SinkInfo>* out, int timeoutMs) {
  if (!out) return false;
  out->clear();
  SinkList list{this, {}};
  Lock lock(*this);
  if (!Ready()) return false;
  pa_operation* op = pa_context_get_sink_info_list(
      context_.get(),
      [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* l = static_cast<SinkList*>(ud);
        if (eol) {
          l->done = true;
          l->context->Signal();
          return;
        }
        SinkInfo s;
        s.index = i->index;
        s.name = Text(i->name);
        s.description = Text(i->description);
        s.monitorSource = Text(i->monitor_source_name);
        s.rate = i->sample_spec.rate;
        s.channels = i->sample_spec.channels;
        s.format = i->sample_spec.format;
        l->items.push_back(std::move(s));
      },
      &list);
  if (!WaitOperation(op, &list.done, timeoutMs)) return false;
  std::sort(list.items.begin(), list.items.end(),
            [](const SinkInfo& a, const SinkInfo& b) { return a.index < b.index; });
  *out = std::move(list.items);
  return true;
}

bool Context::RunSuccessOperation(
    const std::function<pa_operation*(pa_context_success_cb_t, void*)>& start, int timeoutMs) {
  struct Result {
    Context* context;
    bool done = false;
    int success = 0;
  } result{this};
  Lock lock(*this);
  if (!Ready()) return false;
  pa_operation* op = start(
      [](pa_context*, int success, void* ud) {
        auto* r = static_cast<Result*>(ud);
        r->success = success;
        r->done = true;
        r->context->Signal();
      },
      &result);
  return WaitOperation(op, &result.done, timeoutMs) && result.success != 0;
}

bool Context::SetSourceMute(const std::string& name, bool mute, int timeoutMs) {
  return RunSuccessOperation(
      [&](pa_context_success_cb_t cb, void* ud) {
        return pa_context_set_source_mute_by_name(context_.get(), name.c_str(), mute ? 1 : 0, cb,
                                                  ud);
      },
      timeoutMs);
}

bool Context::SetSourceVolume(const std::string& name, int percent, uint8_t channels,
                              int timeoutMs) {
  if (channels == 0 || channels > PA_CHANNELS_MAX) return false;
  percent = std::clamp(percent, 0, 100);
  pa_cvolume volume;
  pa_cvolume_set(&volume, channels,
                 static_cast<pa_volume_t>(uint64_t{PA_VOLUME_NORM} * percent / 100));
  return RunSuccessOperation(
      [&](pa_context_success_cb_t cb, void* ud) {
        return pa_context_set_source_volume_by_name(context_.get(), name.c_str(), &volume, cb, ud);
      },
      timeoutMs);
}

bool Context::DefaultSinkName(std::string* out, int timeoutMs) {
  if (!out) return false;
  out->clear();
  struct Reply {
    Context* context;
    std::string sink;
    bool done = false;
  } reply{this, {}};
  Lock lock(*this);
  if (!Ready()) return false;
  pa_operation* op = pa_context_get_server_info(
      context_.get(),
      [](pa_context*, const pa_server_info* i, void* ud) {
        auto* r = static_cast<Reply*>(ud);
        if (i) r->sink = Text(i->default_sink_name);
        r->done = true;
        r->context->Signal();
      },
      &reply);
  if (!WaitOperation(op, &reply.done, timeoutMs) || reply.sink.empty()) return false;
  *out = std::move(reply.sink);
  return true;
}

// ---- RecordStream ----

std::unique_ptr<RecordStream> RecordStream::Open(Context& context, const Options& options,
                                                 DataCallback onData, EndCallback onEnd,
                                                 int timeoutMs, std::string* error) {
  std::unique_ptr<RecordStream> rs(new RecordStream(context));
  rs->onData_ = std::move(onData);
  rs->onEnd_ = std::move(onEnd);
  rs->spec_ = options.spec;
  rs->monitor_ = options.monitor;
  auto fail = [&](const std::string& why) -> std::unique_ptr<RecordStream> {
    if (error) *error = why;
    rs->CloseLocked();  // the lock is held wherever this is called
    return nullptr;
  };
  if (!pa_sample_spec_valid(&options.spec)) {
    if (error) *error = "invalid sample format";
    return nullptr;
  }
  Context::Lock lock(context);
  if (!context.Ready()) return fail("not connected to the sound server");
  const pa_channel_map* map = options.channelMap.channels > 0 ? &options.channelMap : nullptr;
  if (map && !pa_channel_map_compatible(map, &options.spec)) {
    return fail("the channel map does not fit the sample format");
  }
  rs->stream_ = pa_stream_new(context.Raw(), "Castora capture", &options.spec, map);
  if (!rs->stream_) return fail(pa_strerror(pa_context_errno(context.Raw())));
  pa_stream_set_state_callback(rs->stream_, &RecordStream::OnState, rs.get());
  pa_stream_set_read_callback(rs->stream_, &RecordStream::OnRead, rs.get());
  pa_stream_set_latency_update_callback(rs->stream_, &RecordStream::OnTiming, rs.get());
  pa_buffer_attr attr;
  attr.maxlength = options.maxBytes;
  attr.fragsize = options.fragmentBytes;
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // The server's timing is renewed by itself (every 10 ms at first, then less often, at most
  // every 1.5 s); times are taken as the server gives them, never held from falling back (a
  // monitor's sink may shorten its latency).
  auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED |
      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_NOT_MONOTONIC);
  if (pa_stream_connect_record(rs->stream_, options.device.c_str(), &attr, flags) < 0) {
    return fail(pa_strerror(pa_context_errno(context.Raw())));
  }
  pa_stream* s = rs->stream_;
  bool settled = context.WaitLocked(
      [&] {
        pa_stream_state_t st = pa_stream_get_state(s);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
      },
      DeadlineIn(timeoutMs));
  if (!settled) return fail("the record stream did not become ready in time");
  if (pa_stream_get_state(s) != PA_STREAM_READY) {
    return fail(pa_strerror(pa_context_errno(context.Raw())));
  }
  return rs;
}

RecordStream::~RecordStream() {
  if (!stream_) return;
  Context::Lock lock(context_);
  CloseLocked();
}

void RecordStream::CloseLocked() {
  if (!stream_) return;
  if (askedTiming_) pa_operation_cancel(askedTiming_.get());
  askedTiming_.reset();
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void RecordStream::OnState(pa_stream* s, void* self) {
  auto* rs = static_cast<RecordStream*>(self);
  pa_stream_state_t st = pa_stream_get_state(s);
  if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !rs->ended_) {
    rs->ended_ = true;
    if (rs->onEnd_) rs->onEnd_(st == PA_STREAM_FAILED);
  }
  rs->context_.Signal();
}

void RecordStream::OnRead(pa_stream*, size_t, void* self) {
  auto* rs = static_cast<RecordStream*>(self);
  // Until the timing of the resumed stream's sound is known, its sound waits in the client's
  // queue.
  if (rs->timed_) {
    rs->DrainLocked();
  } else {
    rs->AskTimingLocked();
  }
}

void RecordStream::DrainLocked() {
  // Bounded: a server that keeps the stream full cannot pin the loop here.
  for (int i = 0; i < 64 && pa_stream_readable_size(stream_) > 0; ++i) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return;
    if (bytes == 0) return;  // nothing buffered after all
    const int64_t arrivedUs = NowUs();
    int64_t capturedUs = arrivedUs;
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    if (haveOrigin_ && info != nullptr && !info->read_index_corrupt && info->read_index >= 0) {
      // The read index stands at the chunk's start until it is dropped.
      const uint64_t end = static_cast<uint64_t>(info->read_index) + bytes;
      capturedUs = originUs_ + static_cast<int64_t>(pa_bytes_to_usec(end, &spec_));
      if (!monitor_) capturedUs = std::min(capturedUs, arrivedUs);
    }
    // null data: a hole
    if (onData_) onData_(static_cast<const uint8_t*>(data), bytes, capturedUs);
    pa_stream_drop(stream_);
  }
}

void RecordStream::OnTiming(pa_stream*, void* self) {
  auto* rs = static_cast<RecordStream*>(self);
  // Timings asked for before the last resume describe the stream as it was then.
  if (rs->resumed_) rs->TakeTimingLocked();
}

void RecordStream::OnAskedTiming(pa_stream*, int success, void* self) {
  auto* rs = static_cast<RecordStream*>(self);
  rs->askedTiming_.reset();
  rs->resumed_ = true;
  if (!success) {
    // Without the server's timing (it refused) chunks carry their arrival.
    rs->timed_ = true;
    rs->DrainLocked();
  } else if (!rs->timed_) {
    rs->TakeTimingLocked();
    // Sound that came after the server took this timing asks for the next.
    if (!rs->timed_ && pa_stream_readable_size(rs->stream_) > 0) rs->AskTimingLocked();
  }
}

void RecordStream::AskTimingLocked() {
  if (askedTiming_) return;
  askedTiming_.reset(pa_stream_update_timing_info(stream_, &RecordStream::OnAskedTiming, this));
  if (!askedTiming_) {
    timed_ = true;  // no timing to wait for: chunks carry their arrival
    DrainLocked();
  }
}

void RecordStream::TakeTimingLocked() {
  const pa_timing_info* info = pa_stream_get_timing_info(stream_);
  if (info == nullptr || info->read_index_corrupt || info->read_index < 0 ||
      info->write_index < 0) {
    return;
  }
  // A timing taken before the stream delivered any sound tells how the device stood while this
  // reader joined it, not where that sound lies: a sink may still be shortening its latency for a
  // monitor that asks for small blocks (it renders its buffer anew), which moved its reckoning by a
  // block of 20 ms. Such a timing is not taken; the stream's first sound waits for one of its own.
  if (info->write_index == 0) return;
  const bool first = !timed_;
  timed_ = true;
  // The server's stream time now, as pa_stream_get_time reckons it for a record stream: what it
  // has written for the client, what waits in the device, and the way here; a monitor's sound
  // plays the sink's latency later. Kept signed: pa_stream_get_time holds it at 0 while a monitor
  // has delivered less than its sink holds (the first milliseconds), and pa_stream_get_latency's
  // negative flag says the same of the read position: a monitor hands on sound before it plays.
  const int64_t streamUs =
      static_cast<int64_t>(pa_bytes_to_usec(static_cast<uint64_t>(info->write_index), &spec_)) +
      static_cast<int64_t>(info->transport_usec) + static_cast<int64_t>(info->source_usec) -
      static_cast<int64_t>(info->sink_usec);
  originUs_ = NowUs() - streamUs;
  haveOrigin_ = true;
  if (first) DrainLocked();
}

bool RecordStream::Cork(bool cork, int timeoutMs) {
  Context::Lock lock(context_);
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  struct Done {
    Context* context;
    bool done = false;
    int success = 0;
  } done{&context_};
  pa_operation* op = pa_stream_cork(
      stream_, cork ? 1 : 0,
      [](pa_stream*, int success, void* ud) {
        auto* d = static_cast<Done*>(ud);
        d->done = true;
        d->success = success;
        d->context->Signal();
      },
      &done);
  if (!op) return false;
  OperationPtr owner(op);
  bool finished = context_.WaitLocked(
      [&] { return done.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
      DeadlineIn(timeoutMs));
  if (!finished || !done.done) {
    pa_operation_cancel(op);
    return false;
  }
  if (done.success == 0) return false;
  if (cork) {
    if (askedTiming_) pa_operation_cancel(askedTiming_.get());
    askedTiming_.reset();
    resumed_ = false;
    timed_ = false;
    haveOrigin_ = false;
  } else if (!resumed_) {
    AskTimingLocked();
  }
  return true;
}

}  // namespace pulse
