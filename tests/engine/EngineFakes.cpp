// Fakes of the manager's factory seam and the virtual clock.
#include "tests/engine/EngineFakes.h"

#include <algorithm>
#include <cstring>

#include "engine/DesktopAudioCapture.h"
#include "engine/IDeviceList.h"
#include "platform/mediagraph/DeviceEnumerator.h"

namespace enginefakes {

namespace {

// A sleeping engine thread looks at the virtual time again after this much real time, so that
// it notices Stop even when the test no longer moves the clock.
constexpr auto kRealPoll = std::chrono::milliseconds(2);

// Hands out fixed device names by kind: 0 gives the cameras, 1 the microphones and 2 an empty
// list. Any other kind, and every lookup by category, gets null.
class FakeDeviceList : public IDeviceList {
 public:
  // The order of lists_ sets which kind number reads which list, so the cameras must come first
  // and the microphones second.
  FakeDeviceList(std::vector<std::wstring> cameras, std::vector<std::wstring> microphones)
      : lists_{std::move(cameras), std::move(microphones), {}} {}
  const std::vector<std::wstring>* GetListByCategory(const GUID&) override { return nullptr; }
  const std::vector<std::wstring>* GetList(int kind) override {
    // Kinds outside 0..2 are refused here before they can index past the three lists.
    if (kind < 0 || kind > 2) return nullptr;
    return &lists_[kind];
  }
  // Unlike the other fakes, this one deletes itself on Release, which matches the plain new in
  // Factory. The pointer must not be used after Release.
  void Release() override { delete this; }

 private:
  std::vector<std::wstring> lists_[3];
};

}  // namespace

// silent_ is read before the lock is taken. While it is set, entries are dropped rather than
// queued.
void Journal::Add(std::string entry) {
  if (silent_) return;
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

// Returns a copy taken under the lock, so a test can read it while engine threads keep adding
// entries.
std::vector<std::string> Journal::Entries() {
  std::lock_guard lock(mu_);
  return entries_;
}

// Needs an exact match of the whole entry, for example "mic Start". A prefix does not match.
bool Journal::Has(const std::string& entry) {
  std::lock_guard lock(mu_);
  return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
}

// ---------------------------------------------------------------------------------------------

uint64_t VirtualClock::NowMs() {
  std::lock_guard lock(mu_);
  return now_;
}

// Registers this deadline so WaitSettled can see the thread is asleep, then wakes any WaitSettled
// to count it again. The wait gives up after kRealPoll of real time even when the deadline is not
// reached, so callers must loop, as FakeScreen::Grab does. Erasing by iterator removes only this
// thread's entry, even when another thread sleeps until the same time.
void VirtualClock::SleepUntilMs(uint64_t deadlineMs) {
  std::unique_lock lock(mu_);
  auto it = sleepers_.insert(deadlineMs);
  sleepersChanged_.notify_all();
  moved_.wait_for(lock, kRealPoll, [&] { return now_ >= deadlineMs; });
  sleepers_.erase(it);
}

// Wakes every sleeper so each one compares its deadline with the new time.
void VirtualClock::Advance(uint64_t ms) {
  std::lock_guard lock(mu_);
  now_ += ms;
  moved_.notify_all();
}

// The clock is settled once at least `threads` sleepers wait for a time strictly after now.
// Example: with now 100 and sleepers at {100, 101, 140}, upper_bound(100) starts at 101, which
// counts 2. A sleeper due at 100 still has work to do and is not counted. The count is checked
// again only when a thread starts sleeping, or when the deadline ends the wait.
bool VirtualClock::WaitSettled(int threads, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return sleepersChanged_.wait_for(lock, deadline, [&] {
    const auto later = std::distance(sleepers_.upper_bound(now_), sleepers_.end());
    return later >= threads;
  });
}

// Moves one millisecond at a time and waits for the threads to settle after each step, so no
// thread misses a tick. It stops at the first step that does not settle and returns false, leaving
// the clock there. With ms 0 it returns true without moving.
bool VirtualClock::Run(uint64_t ms, int threads) {
  for (uint64_t i = 0; i < ms; ++i) {
    Advance(1);
    if (!WaitSettled(threads)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

void FakeStreamer::Note(const char* what, int value) {
  journal_->Add(std::string(what) + " " + std::to_string(value));
}

// Journals the settings as, for example, "InitVideoEecoder 1280x720 25 1500000 50", then returns
// the result the test set up in advance.
int FakeStreamer::InitVideoEecoder(int width, int height, int fps, int bitrate, int gop) {
  journal_->Add("InitVideoEecoder " + std::to_string(width) + "x" + std::to_string(height) + " " +
                std::to_string(fps) + " " + std::to_string(bitrate) + " " + std::to_string(gop));
  return results_.initVideo;
}

int FakeStreamer::InitAudioEncoder(int sampleRate, int channels, int bitrate, int bitsPerSample) {
  journal_->Add("InitAudioEncoder " + std::to_string(sampleRate) + " " + std::to_string(channels) +
                " " + std::to_string(bitrate) + " " + std::to_string(bitsPerSample));
  return results_.initAudio;
}

int FakeStreamer::StartPublish() {
  journal_->Add("StartPublish");
  return results_.startPublish;
}

// The stop callback runs before stopped_ is set, so pushes made from inside it are still recorded
// as not stopped. Only pushes after that are marked stopped. The journal entry comes last.
int FakeStreamer::Stop() {
  if (onStop_) onStop_();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  journal_->Add("streamer Stop");
  return 0;
}

void FakeStreamer::ReopenVideoEncoder() { journal_->Add("ReopenVideoEncoder"); }

// Both public overloads go through PushVideo2. This one records a size of 0 by 0, which PushVideo2
// then ignores.
int FakeStreamer::PushVideo(const void* data, int size, int64_t pts) {
  return PushVideo2(data, size, pts, 0, 0);
}

int FakeStreamer::PushVideo(const void* data, int size, int64_t pts, int width, int height) {
  return PushVideo2(data, size, pts, width, height);
}

// Records the full size but keeps at most kKeepVideoBytes of the picture. Returns how many pushes
// of any kind exist so far, counting this one.
int FakeStreamer::PushVideo2(const void* data, int size, int64_t pts, int, int) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::lock_guard lock(mu_);
  const size_t keep = std::min(static_cast<size_t>(size), kKeepVideoBytes);
  pushes_.push_back({Push::kVideo, pts, size, std::vector<uint8_t>(bytes, bytes + keep), stopped_});
  return static_cast<int>(pushes_.size());
}

// Audio is kept whole, unlike video.
int FakeStreamer::PushAudio(const void* data, int size, int64_t pts) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::lock_guard lock(mu_);
  pushes_.push_back({Push::kAudio, pts, size, std::vector<uint8_t>(bytes, bytes + size), stopped_});
  return static_cast<int>(pushes_.size());
}

void FakeStreamer::Release() { journal_->Add("streamer Release"); }

// A null path is journaled as "(null)".
int FakeStreamer::SetRecordFile(const char* path) {
  journal_->Add(std::string("SetRecordFile ") + (path != nullptr ? path : "(null)"));
  return 0;
}

int FakeStreamer::EnableRecord(bool on) {
  Note("EnableRecord", on);
  return 0;
}

// Returns a copy taken under the lock.
std::vector<Push> FakeStreamer::Pushes() {
  std::lock_guard lock(mu_);
  return pushes_;
}

// Keeps the push order. Entries are moved out of the local copy, not out of pushes_.
std::vector<Push> FakeStreamer::Pushes(Push::Kind kind) {
  std::vector<Push> all = Pushes();
  std::vector<Push> some;
  for (Push& p : all) {
    if (p.kind == kind) some.push_back(std::move(p));
  }
  return some;
}

// ---------------------------------------------------------------------------------------------

FakeScreen::FakeScreen(Journal* journal, IClock* clock, int width, int height,
                       std::array<uint8_t, 3> bgr)
    : journal_(journal),
      clock_(clock),
      rect_{0, 0, width, height},
      pixels_(static_cast<size_t>(width) * height * 3) {
  // Fill takes mu_ itself, which is safe here because no lock is held yet in the constructor.
  Fill(bgr[0], bgr[1], bgr[2]);
  header_.biSize = sizeof(BITMAPINFOHEADER);
  header_.biWidth = width;
  header_.biHeight = height;
  header_.biPlanes = 1;
  header_.biBitCount = 24;
  header_.biSizeImage = static_cast<DWORD>(pixels_.size());
}

void FakeScreen::Fill(uint8_t b, uint8_t g, uint8_t r) {
  std::lock_guard lock(mu_);
  // Writes blue, green and red per pixel, in the same order as the grabbed bytes.
  for (size_t i = 0; i + 2 < pixels_.size(); i += 3) {
    pixels_[i] = b;
    pixels_[i + 1] = g;
    pixels_[i + 2] = r;
  }
}

// The next `count` grabs report a size 3 bytes short while the picture stays the same.
void FakeScreen::Mismatch(int count) {
  std::lock_guard lock(mu_);
  mismatches_ = count;
}

// Holds the virtual time at which each Grab began.
std::vector<uint64_t> FakeScreen::GrabTimes() {
  std::lock_guard lock(mu_);
  return grabs_;
}

void FakeScreen::SetUserInfo(UserInfo* user) {
  journal_->Add(user != nullptr ? "screen SetUserInfo" : "screen SetUserInfo null");
}

void FakeScreen::Release() { journal_->Add("screen Release"); }

void FakeScreen::SetBitDepth(uint16_t bits) {
  journal_->Add("screen SetBitDepth " + std::to_string(bits));
}

// Only the origin moves. The width and height that Grab reports stay those of the header.
void FakeScreen::SetCaptureRect(const RECT* rect) {
  std::lock_guard lock(mu_);
  // The picture keeps its size: only where it is taken from would change.
  rect_.left = rect->left;
  rect_.top = rect->top;
  journal_->Add("screen SetCaptureRect");
}

RECT FakeScreen::GetCaptureRect() {
  std::lock_guard lock(mu_);
  return rect_;
}

// The next `count` grabs each take `ms` virtual milliseconds, and every grab after them takes
// `everyMs`.
void FakeScreen::Slow(int count, uint64_t ms, uint64_t everyMs) {
  std::lock_guard lock(mu_);
  slowGrabs_ = count;
  slowMs_ = ms;
  grabMs_ = everyMs;
}

// Logs the start time and picks the duration under the lock, then sleeps without it, so the test
// can call Fill or Mismatch meanwhile. The loop covers the early returns of SleepUntilMs. A
// duration of 0 does not sleep at all.
bool FakeScreen::Grab(const BITMAPINFOHEADER** header, const BYTE** data, int* size, RECT* rect) {
  uint64_t takes = 0;
  {
    std::lock_guard lock(mu_);
    grabs_.push_back(clock_->NowMs());
    takes = grabMs_;
    if (slowGrabs_ > 0) {
      --slowGrabs_;
      takes = slowMs_;
    }
  }
  // Sleeps on the clock as the engine threads do, so the test's clock moves on meanwhile.
  const uint64_t until = clock_->NowMs() + takes;
  while (clock_->NowMs() < until) clock_->SleepUntilMs(until);
  // The pixels are copied into grabbed_ so the returned pointer stays valid and unchanged until
  // the next Grab, even if Fill runs in between.
  std::lock_guard lock(mu_);
  grabbed_ = pixels_;
  *header = &header_;
  *data = grabbed_.data();
  *size = static_cast<int>(grabbed_.size());
  const int width = static_cast<int>(header_.biWidth);
  const int height = static_cast<int>(header_.biHeight);
  *rect = RECT{rect_.left, rect_.top, rect_.left + width, rect_.top + height};
  // Applied after the copy: only the reported size shrinks, and the bytes stay whole.
  if (mismatches_ > 0) {
    --mismatches_;
    *size -= 3;
  }
  return true;
}

void FakeScreen::EnableWindowCapture(bool on) {
  std::lock_guard lock(mu_);
  windowCapture_ = on;
}

bool FakeScreen::IsWindowCapture() {
  std::lock_guard lock(mu_);
  return windowCapture_;
}

// The handle is ignored; the call only switches the fake to window capture.
void FakeScreen::SetCaptureWindow(WindowHandle) {
  std::lock_guard lock(mu_);
  windowCapture_ = true;
}

// ---------------------------------------------------------------------------------------------

bool FakeMicrophone::Start() {
  // Journals each attempt, then returns the outcome the test set up.
  journal_->Add("mic Start");
  return start_;
}

bool FakeMicrophone::Stop() {
  journal_->Add("mic Stop");
  // The journal entry comes before the callback, so it is logged even if the callback stops the
  // test.
  if (onStop_) onStop_();
  return true;
}

void FakeMicrophone::Release() { journal_->Add("mic Release"); }

// The error text is written only when the start fails and the caller gave somewhere to put it.
bool FakePreview::Start(const BITMAPINFOHEADER* header, WindowHandle host, std::wstring* error) {
  journal_->Add("preview Start " + std::to_string(header->biWidth) + "x" +
                std::to_string(header->biHeight) + " window " + std::to_string(host));
  if (!start_ && error != nullptr) *error = L"no window";
  return start_;
}

void FakePreview::Stop() { journal_->Add("preview Stop"); }

// Only the length is journaled, so tests count preview frames by size.
bool FakePreview::PushFrameGdi(const uint8_t*, int length, void*) {
  journal_->Add("preview frame " + std::to_string(length));
  return true;
}

void FakePreview::SetMode(int mode) { journal_->Add("preview SetMode " + std::to_string(mode)); }

void FakePreview::Release() { journal_->Add("preview Release"); }

bool FakeCamera::Run() {
  journal_->Add("camera Run");
  return run_;
}

void FakeCamera::Release() { journal_->Add("camera Release"); }

bool FakeMediaFile::Play() {
  journal_->Add("media Play");
  return true;
}

bool FakeMediaFile::Stop() {
  journal_->Add("media Stop");
  return true;
}

void FakeMediaFile::Release() { journal_->Add("media Release"); }

// Every call is journaled, repeats included. The fake counts as started only when start_ is 0, so
// after a failure a later Start tries again.
int FakeDesktopAudio::Start() {
  journal_->Add("desktop Start");
  std::lock_guard lock(mu_);
  if (started_) return CDesktopAudioCapture::kAlreadyStarted;
  started_ = start_ == 0;
  return start_;
}

int FakeDesktopAudio::Stop() {
  journal_->Add("desktop Stop");
  std::lock_guard lock(mu_);
  started_ = false;
  return 0;
}

// Releases are counted so a test can check the capture was released once and only once.
void FakeDesktopAudio::Release() {
  journal_->Add("desktop Release");
  std::lock_guard lock(mu_);
  ++releases_;
}

int FakeDesktopAudio::Releases() {
  std::lock_guard lock(mu_);
  return releases_;
}

// Keeps every status in order of arrival and always returns true.
bool FakeNotify::OnStatus(int level, const char* code) {
  std::lock_guard lock(mu_);
  statuses_.emplace_back(level, code);
  return true;
}

std::vector<std::pair<int, std::string>> FakeNotify::Statuses() {
  std::lock_guard lock(mu_);
  return statuses_;
}

// ---------------------------------------------------------------------------------------------

bool FakeWorld::AudioInputsChanged() {
  std::lock_guard lock(watchMu);
  if (watcher) watcher();
  return static_cast<bool>(watcher);
}

// Every maker captures this, so the FakeWorld must outlive the factory. The world's vectors own
// the fakes, and callers get raw pointers. These stay valid as the vectors grow, because growing
// moves the unique_ptrs, not what they point to.
EngineFactory FakeWorld::Factory() {
  EngineFactory f;
  f.deviceList = [this](IDeviceListNotfiy*) -> IDeviceList* {
    return new FakeDeviceList(cameras, microphones);
  };
  // onStreamerStop is read when Stop runs, not when the streamer is made. It gets the manager's
  // notify, so the test can call back into the manager from inside Stop.
  f.streamer = [this](const char* url, IVornManagerNotify* notify) -> IRtmpStreamer* {
    journal.Add("streamer created");
    auto onStop = [this, notify] {
      if (onStreamerStop) onStreamerStop(notify);
    };
    streamers.push_back(
        std::make_unique<FakeStreamer>(&journal, url, streamerResults, notify, onStop));
    return streamers.back().get();
  };
  f.desktopAudio = [this](IDesktopAudioCaptureNotify*) -> IDesktopAudioCapture* {
    journal.Add("desktop created");
    desktopAudios.push_back(std::make_unique<FakeDesktopAudio>(&journal, desktopAudioStart));
    return desktopAudios.back().get();
  };
  f.screen = [this]() -> IScreenCapture* {
    journal.Add("screen created");
    // Each screen takes the world's size, colour and grab timing as they are now. Later changes to
    // those fields reach only screens made afterwards.
    screens.push_back(
        std::make_unique<FakeScreen>(&journal, &clock, screenWidth, screenHeight, screenColour));
    screens.back()->Slow(slowScreenGrabs, slowScreenGrabMs, screenGrabMs);
    return screens.back().get();
  };
  f.microphone = [this](IAudioCaptureNotify*, int flag, const char* name, int nameId, int nameSum,
                        int* channels, int* sampleRate, uint16_t* bits, bool* ok,
                        std::string* error) -> IAudioCapture* {
    // A missing microphone reports failure three ways: ok is false, the error text is appended and
    // null is returned.
    if (!micPresent) {
      journal.Add("mic not found");
      *ok = false;
      error->append("AudioCapture create err");
      return nullptr;
    }
    // Logs the incoming format values without changing them. ok then follows micOk, so the test
    // can build a microphone that still reports failure.
    journal.Add("mic created " + std::to_string(flag) + " " + name + " " + std::to_string(nameId) +
                "/" + std::to_string(nameSum) + " " + std::to_string(*sampleRate) + " " +
                std::to_string(*channels) + " " + std::to_string(*bits));
    *ok = micOk;
    microphonesBuilt.push_back(std::make_unique<FakeMicrophone>(&journal, micStarts, onMicStop));
    return microphonesBuilt.back().get();
  };
  // Keeps one change callback under watchMu. The returned Watch clears it when destroyed.
  f.audioInputWatch =
      [this](std::function<void()> onChange) -> std::unique_ptr<mediagraph::DeviceWatch> {
    class Watch : public mediagraph::DeviceWatch {
     public:
      explicit Watch(FakeWorld* world) : world_(world) {}
      ~Watch() override {
        std::lock_guard lock(world_->watchMu);
        world_->watcher = nullptr;
      }

     private:
      FakeWorld* world_;
    };
    journal.Add("watch audio inputs");
    std::lock_guard lock(watchMu);
    watcher = std::move(onChange);
    return std::make_unique<Watch>(this);
  };
  // Unlike the other makers, this one does not journal the creation.
  f.preview = [this]() -> IVideoShowVMR* {
    previews.push_back(std::make_unique<FakePreview>(&journal, previewStarts));
    return previews.back().get();
  };
  // Always succeeds, and still appends "camera fine" to the error text, so a test can see that the
  // text reached the caller.
  f.camera = [this](IVideoCaptureNotify*, int kind, const char* name, int nameId, int nameSum,
                    int* width, int* height, int* fps, bool* ok,
                    std::string* error) -> IVideoCapture* {
    journal.Add("camera created " + std::to_string(kind) + " " + name + " " +
                std::to_string(nameId) + "/" + std::to_string(nameSum) + " " +
                std::to_string(*width) + "x" + std::to_string(*height) + " " +
                std::to_string(*fps));
    *ok = true;
    error->append("camera fine");
    camerasBuilt.push_back(std::make_unique<FakeCamera>(&journal, cameraRuns));
    return camerasBuilt.back().get();
  };
  // The two unnamed int arguments are not used.
  f.mediaFile = [this](ITuvoCaptureNotify*, const char* path, int width, int height, int, int,
                       int fps) -> ITuvoCapture* {
    journal.Add(std::string("media created ") + path + " " + std::to_string(width) + "x" +
                std::to_string(height) + " " + std::to_string(fps));
    mediaFiles.push_back(std::make_unique<FakeMediaFile>(&journal));
    return mediaFiles.back().get();
  };
  return f;
}

}  // namespace enginefakes
