// The engine's public face: IVornManager, which the host drives, and IVornManagerNotify, which the
// host implements. IVornManagerNotify is called on the engine threads named below.
//
// The host may call IVornManager from more than one thread (its window thread, and a task thread
// that stops and restarts publishing after an account refresh). Every operation that reads or
// changes what Start, Stop, SetSource and Release use takes the engine's one operation lock, so
// those calls take turns; Start and Stop hold it while they connect and while they wait for the
// engine threads. Without the lock, only touching switches: GetSourceMode, SetVolume,
// EnablePreview, SetDenoise, SetAGC, SetScreenPublish, SetMirrorImage, and the screen capture's
// own lock: setCaptrueArea, EnableWindowCapture, IsWindowCapture, SetCaptureWindow.
//
// A call from inside a notify callback never waits for that lock: where the lock is held by the
// calling thread itself (a status reported during Start), or by a thread that may be waiting for
// the reporting engine thread, the call returns at once with its failure value (false, -1, or
// nothing done) and the engine logs it once. Start, Stop, SetSource and Release, which start or
// join engine threads, are refused inside every callback; a host hands such work to a thread of
// its own.
#pragma once

#include <cstdint>

#include "engine/StreamcoreApi.h"
#include "platform/wintypes.h"

class UserInfo;  // the host's account record (common/UserInfo.h); the engine reads three fields

// The picture source the engine publishes.
enum SourceMode : int {
  kSourceScreen = 0,     // a desktop region or one window
  kSourceMediaFile = 1,  // a media file played as a source
  kSourceCamera = 2,
};

// The level passed with every status text.
enum StatusLevel : int {
  kStatusInfo = 0,    // success or information
  kStatusNotice = 1,  // a capture notice
  kStatusError = 2,
};

// The fixed status texts of IVornManagerNotify::OnStatus. The host shows and forwards them as they
// stand, so they are part of the contract.
namespace StatusCode {
inline constexpr char kAudioCaptureError[] = "Audio.Capture.Error";
inline constexpr char kStartAudioCaptureSuc[] = "Start.Audio.Capture.Suc";
inline constexpr char kStartAudioCaptureError[] = "Start.Audio.Capture.Error";
inline constexpr char kVideoCaptureError[] = "Video.Capture.Error";
inline constexpr char kStartVideoCaptureSuc[] = "Start.Video.Capture.Suc";
inline constexpr char kStartVideoCaptureError[] = "Start.Video.Capture.Error";
// printf format: the selected camera position and the size of the camera list (at most 199 chars).
inline constexpr char kCamIdWrongFormat[] = "Cam ID wrong, ID:%d, Cam sum:%d";
inline constexpr char kVideoShowVmrFailed[] = "PublishManager::Start VideoShowVMR Failed.";
// While live, on an engine thread. printf formats whose %s is the device's name (UTF-8), after the
// ':' that ends the fixed part. The microphone's device went away (level 2; the stream goes on
// with the other inputs), and it runs again once the device is back (level 0).
inline constexpr char kAudioCaptureLostFormat[] = "Audio.Capture.Lost:%s";
inline constexpr char kAudioCaptureBackFormat[] = "Audio.Capture.Back:%s";
// The desktop sound follows the system's default output device: it has none left (level 2), or
// it captures the one named now (level 0).
inline constexpr char kDesktopAudioNoDevice[] = "Desktop.Audio.NoDevice";
inline constexpr char kDesktopAudioDeviceFormat[] = "Desktop.Audio.Device:%s";
// Sent by the streamer at the first failed packet write, at most once per loaded engine.
inline constexpr char kConnectFailed[] = "NetConnection.Connect.Failed";
// Sent by the streamer (level 2) when the record file cannot be opened, or a write to it fails
// while live (a full disk): recording has ended, the file keeping what was written whole; live
// goes on. printf format whose %s, after the ':' that ends the fixed part, is the system's reason
// ("No space left on device").
inline constexpr char kRecordFailedFormat[] = "NetStream.Record.Failed:%s";
// Made by the host itself (from Start's result and after a successful Stop), never by the engine.
inline constexpr char kConnectSuccess[] = "NetConnection.Connect.Success";
inline constexpr char kConnectClosed[] = "NetConnection.Connect.Closed";
}  // namespace StatusCode

// The JSON message of IVornManagerNotify::OnMessage: an object with "cmd" (text) and "params" (any
// value), laid out by JsonCpp's styled writer. The engine sends one command, with null params,
// when a media file has played to its end without looping.
namespace EngineMessage {
inline constexpr char kCmd[] = "cmd";
inline constexpr char kParams[] = "params";
inline constexpr char kPlayComplete[] = "OnTuvoCapturePlayComplete";
}  // namespace EngineMessage

// Implemented by the host. The engine ignores every result.
class IVornManagerNotify {
 public:
  // The message text, valid only during the call; on the media-file source's decode thread.
  virtual bool OnMessage(const char* json) = 0;
  // A StatusCode or a free text at a StatusLevel, valid only during the call; on the caller of
  // Start/SetSource, the camera's event thread, a streamer send thread, the thread that keeps the
  // microphone while live or the desktop sound's capture thread.
  virtual bool OnStatus(int level, const char* code) = 0;
  // The host's account record; asked by Start, the source switch and the video thread.
  virtual UserInfo* GetUserInfo() = 0;

 protected:
  virtual ~IVornManagerNotify() = default;
};

// The engine object. Device names are wide strings owned by the engine; narrow texts are UTF-8.
class IVornManager {
 public:
  virtual void SetSource(int mode, int deviceIndex, const char* filePath, int fps, int q1, int q2,
                         int gop) = 0;
  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  // Stops when running, then destroys the object.
  virtual void Release() = 0;
  // When *names is not null: 0 and nothing done. Else *names receives an engine-owned array of
  // *count engine-owned names, valid while the manager lives; -1 when it cannot be allocated.
  virtual int GetVideoDeviceNames(const wchar_t*** names, unsigned* count) = 0;
  virtual int GetAudioDeviceNames(const wchar_t*** names, unsigned* count) = 0;
  // -1 for an index outside the list; else 0.
  virtual int SelectVideoDevice(int index) = 0;
  virtual int SelectAudioDevice(int index) = 0;
  virtual void SetAudioParams(int sampleRate, int channels, int bitsPerSample, int bitrate,
                              int volume, bool mute) = 0;
  // Only while not running. Width 0 or below keeps the width; the sides are made even, and a
  // size outside 16..4096 x 16..2304 keeps the one before. A bit rate above 100 Mbit/s keeps the
  // one before, one from 1 to 63999 becomes 64000.
  virtual void SetVideoParams(int width, int height, int fps, int bitrate, WindowHandle preview,
                              int q1, int q2, int gop) = 0;
  virtual void SetRtmpUrl(const char* server, const char* app, const char* stream) = 0;
  virtual int GetSourceMode() = 0;
  virtual void setCaptrueArea(int width, int height, int x, int y) = 0;
  virtual bool EnableDesktopAudio(bool on) = 0;
  virtual void SetVolume(int volume, bool mute) = 0;
  virtual void EnablePreview(bool on) = 0;
  // The bit rate of the next Start, up to 100 Mbit/s (a higher one keeps the one before).
  virtual void SetVideoBitrate(int bitrate, int vbrQuality) = 0;
  // The media-file source; false (or -1, or nothing) without one.
  virtual bool PlayFile() = 0;
  virtual bool PauseFile() = 0;
  virtual bool StopFile() = 0;
  virtual void SetFileLoop(bool loop) = 0;
  virtual bool GetFileDuration(int64_t* start, int64_t* seconds) = 0;
  virtual bool SeekFile(int64_t ms) = 0;
  virtual int64_t GetFilePos() = 0;
  // The screen capture, which exists only while live; nothing (or false) otherwise.
  virtual void EnableWindowCapture(bool on) = 0;
  virtual bool IsWindowCapture() = 0;
  virtual void SetCaptureWindow(WindowHandle window) = 0;
  // The path is kept for the next Start; -1 while no encoder facade exists.
  virtual int SetRecordFile(const char* path) = 0;
  virtual int EnableRecord(bool on) = 0;
  virtual int SetDenoise(bool on) = 0;
  virtual int SetAGC(bool on) = 0;
  virtual void SetScreenPublish(bool on) = 0;
  virtual void SetMirrorImage(bool on) = 0;

 protected:
  virtual ~IVornManager() = default;
};

// Builds a manager reporting to notify (may be null: reports are then skipped). Never null.
extern "C" STREAMCORE_API IVornManager* CreateVornManager(IVornManagerNotify* notify);
