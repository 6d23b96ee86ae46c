// LoopbackWavFile: the desktop sound capture's diagnostic WAVE file. It holds the format of the
// last run and the number of frames that run captured; no samples are ever written. Used by one
// thread at a time (the loopback thread during a run, the host thread otherwise).
#pragma once

#include <cstdint>
#include <string>

class LoopbackWavFile {
 public:
  LoopbackWavFile() = default;
  ~LoopbackWavFile() { Close(); }
  LoopbackWavFile(const LoopbackWavFile&) = delete;
  LoopbackWavFile& operator=(const LoopbackWavFile&) = delete;

  // Creates the file, or empties it when it exists. Never follows a link (a link planted in a
  // shared folder would otherwise let the capture overwrite any file of the user), opens only a
  // regular file (a FIFO would block the opening thread) and creates it readable by its owner
  // only. Results are 0, or the error number of what failed.
  int Open(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Writes the whole file anew from its start: "RIFF" "WAVE", "fmt " with the formatBytes bytes
  // of the format record (18 + its cbSize), "fact" with a frame count of 0 and an empty "data".
  // No samples follow, so the sizes written are already the final ones: the file is a valid
  // WAVE file at every moment, also after a run that ended badly.
  int WriteHeaders(const uint8_t* format, uint32_t formatBytes);
  // Sets the frame count of the "fact" chunk that WriteHeaders wrote.
  int UpdateFact(uint32_t frames);

 private:
  int fd_ = -1;
  int64_t factAt_ = -1;  // offset of the fact chunk's count; -1 before the first headers
};
