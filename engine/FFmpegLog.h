// The engine's one FFmpeg log callback. FFmpeg keeps a single callback per process, so every engine
// object that wants FFmpeg's messages installs this same dispatcher. It runs on whichever thread
// FFmpeg logs from (the encoders' worker threads, the send threads, the media source's threads).
#pragma once

#include <string>
#include <vector>

class FFmpegLog {
 public:
  // Installs the dispatcher as FFmpeg's log callback; calling it again changes nothing.
  // Every debug-level line goes to the statistics collector's encoder-line parser; when the host's
  // configuration has FFMPEG_LOG on, every message is also written to the FFmpeg log file.
  static void Install();

  // Texts that must never reach the FFmpeg log file (a stream key, the play path): each occurrence
  // is written as "***". Kept for the life of the process.
  static void AddSecrets(const std::vector<std::string>& texts);

  // "ffmpeglog.txt" in the engine's log folder; created (mode 0600, never through a symbolic link)
  // and emptied by the first message written in the process.
  static std::string FilePath();

  // Every form in which FFmpeg may print what gives access to the publish point: the user
  // information before '@'; the play path after the application (query included), also without a
  // ".flv", ".mp4" or ".f4v" suffix or an "mp4:" prefix, and its last segment alike; the queries of
  // the play path and of the application, and each of their values of four characters or more.
  static std::vector<std::string> PublishSecrets(const std::string& url);
};
