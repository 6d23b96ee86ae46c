// An engine that writes down every call that changes something, in order, for the tests of the
// engine proxy and the windows. UI thread only.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/IVornManager.h"

namespace apptest {

using Calls = std::vector<std::string>;
// The preview window the tests hand the proxy.
inline constexpr WindowHandle kPreview = 0x3a00002;

// Wraps non-null text in double quotes and gives the bare word null for nullptr, so a logged call
// tells a missing path from a passed one: Str("a.flv") yields "a.flv" with its quotes, and
// SetSource with no path logs null.
inline std::string Str(const char* text) {
  return text != nullptr ? std::string("\"") + text + "\"" : "null";
}

// An engine that writes down every call that changes something, in order. UI thread only.
class RecordingEngine : public IVornManager {
 public:
  // The log is not owned and is written through to the end, including by Release after the engine
  // deletes itself, so it must outlive the engine.
  explicit RecordingEngine(Calls* calls) : calls_(calls) {}
  bool startResult = true;
  // A false stopResult leaves started_ set, so a later switch to a camera still reports
  // cameraStatuses.
  bool stopResult = true;
  bool playResult = false;  // the media file does not play until its source exists
  bool desktopAudioResult = false;
  bool windowCapture = false;
  std::vector<std::wstring> audio{L"Mic A"};
  std::vector<std::wstring> video{L"Cam A", L"Cam B"};
  // Reported to notify, as the engine's camera start reports them, whenever a camera source
  // starts: at Start on a camera source and at a switch to a camera while started.
  IVornManagerNotify* notify = nullptr;
  // Each entry goes to notify->OnStatus as kStatusError, in order, every time StartCamera passes
  // its checks.
  std::vector<std::string> cameraStatuses;
  // Called as Release begins.
  std::function<void()> onRelease;

  // The mode is remembered even when not started, so a later successful Start still knows whether
  // the source is a camera.
  void SetSource(int mode, int dev, const char* path, int fps, int q1, int q2, int gop) override {
    Note("SetSource", mode, dev, Str(path), fps, q1, q2, gop);
    mode_ = mode;
    if (started_) StartCamera();
  }
  // started_ takes startResult, so only a successful start can report camera statuses.
  bool Start() override {
    Note("Start");
    started_ = startResult;
    if (started_) StartCamera();
    return startResult;
  }
  bool Stop() override {
    Note("Stop");
    if (stopResult) started_ = false;
    return stopResult;
  }
  // onRelease runs before the Release entry is written, so a hook sees the log without it; the
  // engine then deletes itself, so it must come from new and nothing may touch it afterwards.
  void Release() override {
    if (onRelease) onRelease();
    Note("Release");
    delete this;
  }
  int GetVideoDeviceNames(const wchar_t*** names, unsigned* count) override {
    return HandOut(video, videoOut_, names, count);
  }
  int GetAudioDeviceNames(const wchar_t*** names, unsigned* count) override {
    return HandOut(audio, audioOut_, names, count);
  }
  // The comma operator writes the entry first and then returns 0.
  int SelectVideoDevice(int index) override { return Note("SelectVideoDevice", index), 0; }
  int SelectAudioDevice(int index) override { return Note("SelectAudioDevice", index), 0; }
  void SetAudioParams(int rate, int ch, int bits, int br, int volume, bool mute) override {
    Note("SetAudioParams", rate, ch, bits, br, volume, mute);
  }
  void SetVideoParams(int w, int h, int fps, int br, WindowHandle preview, int q1, int q2,
                      int gop) override {
    // The preview handle is logged as "preview" or "?", so expected logs do not depend on handle
    // values.
    Note("SetVideoParams", w, h, fps, br, preview == kPreview ? "preview" : "?", q1, q2, gop);
  }
  void SetRtmpUrl(const char* server, const char* app, const char* stream) override {
    Note("SetRtmpUrl", Str(server), Str(app), Str(stream));
  }
  // Always 0, whatever mode_ SetSource last stored.
  int GetSourceMode() override { return 0; }
  void setCaptrueArea(int w, int h, int x, int y) override { Note("setCaptrueArea", w, h, x, y); }
  bool EnableDesktopAudio(bool on) override {
    Note("EnableDesktopAudio", on);
    return desktopAudioResult;
  }
  void SetVolume(int volume, bool mute) override { Note("SetVolume", volume, mute); }
  // The calls from here that write no entry cannot be checked through the log.
  void EnablePreview(bool) override {}
  void SetVideoBitrate(int br, int vbr) override { Note("SetVideoBitrate", br, vbr); }
  bool PlayFile() override {
    Note("PlayFile");
    return playResult;
  }
  bool PauseFile() override { return false; }
  bool StopFile() override { return false; }
  void SetFileLoop(bool) override {}
  bool GetFileDuration(int64_t*, int64_t*) override { return false; }
  bool SeekFile(int64_t) override { return false; }
  int64_t GetFilePos() override { return 0; }
  void EnableWindowCapture(bool on) override {
    Note("EnableWindowCapture", on);
    windowCapture = on;
  }
  bool IsWindowCapture() override { return windowCapture; }
  void SetCaptureWindow(WindowHandle window) override { Note("SetCaptureWindow", window); }
  int SetRecordFile(const char* path) override { return Note("SetRecordFile", Str(path)), 0; }
  int EnableRecord(bool on) override { return Note("EnableRecord", on), 0; }
  int SetDenoise(bool on) override { return Note("SetDenoise", on), 0; }
  int SetAGC(bool) override { return 0; }
  void SetScreenPublish(bool on) override { Note("SetScreenPublish", on); }
  void SetMirrorImage(bool on) override { Note("SetMirrorImage", on); }

 private:
  // Builds one entry with a fold over the arguments, each preceded by a space: Note("SetVolume",
  // 60, false) yields "SetVolume 60 0", because a bool goes through std::to_string as an int.
  template <class... A>
  void Note(const char* what, const A&... args) {
    std::string entry = what;
    ((entry += " ", entry += Text(args)), ...);
    calls_->push_back(entry);
  }
  template <class T>
  static std::string Text(const T& v) {
    // Text such as a const char* or a std::string is copied as it is; anything else, numbers and
    // bools, goes through std::to_string.
    if constexpr (std::is_convertible_v<T, std::string>) {
      return std::string(v);
    } else {
      return std::to_string(v);
    }
  }
  // Fills the caller's array only when *array is still null; otherwise it returns 0 and leaves the
  // array and count untouched. The pointers point into the members names and out, so they stay
  // valid while the engine lives and the name vector is unchanged.
  static int HandOut(const std::vector<std::wstring>& names, std::vector<const wchar_t*>& out,
                     const wchar_t*** array, unsigned* count) {
    if (*array != nullptr) return 0;
    // A second request replaces the earlier pointers instead of appending to them.
    out.clear();
    for (const auto& n : names) out.push_back(n.c_str());
    *array = out.data();
    *count = static_cast<unsigned>(out.size());
    return 0;
  }

  void StartCamera() {
    // A screen or file source, or no notify set, reports nothing.
    if (mode_ != kSourceCamera || notify == nullptr) return;
    for (const std::string& status : cameraStatuses) notify->OnStatus(kStatusError, status.c_str());
  }

  Calls* calls_;
  std::vector<const wchar_t*> videoOut_, audioOut_;
  // Starts as a screen source, so a Start without an earlier SetSource reports no camera statuses.
  int mode_ = kSourceScreen;
  bool started_ = false;
};

}  // namespace apptest
