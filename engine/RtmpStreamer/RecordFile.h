// A record file on its way to disk. The FLV muxer writes into this file's I/O context, which holds
// the bytes until they form whole tags and writes them through to the file at least every
// kWriteThroughMs, bringing the header's duration and file size up to date each time: a process
// killed while recording leaves a file that players read up to its last whole tag. Used by one
// thread at a time (the streamer's output lock).
#pragma once

extern "C" {
#include <libavformat/avio.h>
}

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RecordFile {
 public:
  // How often what the muxer wrote goes to the file: a kill loses at most this much of what was
  // encoded (besides what waits in the encoders and the muxer's interleaving).
  static constexpr auto kWriteThroughMs = std::chrono::milliseconds(250);
  // How often the file system is asked to start writing the file's new pages to the disk, so that
  // a power cut loses little more than its own commit interval rather than the page cache's
  // half minute.
  static constexpr auto kDiskWriteMs = std::chrono::milliseconds(1000);

  // Creates the file exclusively, so an existing file is never emptied: the given path, or when
  // that exists "<seconds since 1970>.flv" in its folder, then "-1", "-2", ... Null on failure,
  // with *error a negative FFmpeg error.
  static std::unique_ptr<RecordFile> Create(const std::string& given, int* error);
  // Closes the file; what is still held is written first unless it was discarded.
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  const std::string& path() const { return path_; }
  // For the muxer's context (its pb, with AVFMT_FLAG_CUSTOM_IO); owned by this object.
  AVIOContext* io() const { return io_; }

  // After the muxer's header: notes where its duration and size fields lie and writes it through.
  // 0, or a negative FFmpeg error.
  int HeaderWritten();
  // After each muxer write, when everything it wrote is whole tags: writes them through when
  // kWriteThroughMs has passed since the last time. 0, or the error of a failed write.
  int Written();
  // After the trailer: writes what is held and closes the file. 0, or the first error met.
  int Close();
  // Removes the file (a record file that could not be started).
  void Discard();

 private:
  RecordFile(int fd, std::string path);
  static int WritePacket(void* opaque, uint8_t* data, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);

  // Writes held[0, end) at the file's position and drops it from held_. 0 or a negative error.
  int WriteHeld(size_t end);
  // Moves scanned_ over the whole tags in held_ from it on, noting their latest time stamp.
  void ScanTags();
  // The header's duration and file size as of what is on disk.
  void UpdateHeader();

  int fd_;
  const std::string path_;
  AVIOContext* io_ = nullptr;
  int error_ = 0;              // the first failed write; later writes fail with it
  std::vector<uint8_t> held_;  // what the muxer wrote and the file has not got yet
  int64_t onDisk_ = 0;         // the file's position: where held_ goes
  size_t scanned_ = 0;         // held_ up to here is whole tags
  int64_t lastTagMs_ = 0;      // the latest time stamp among the tags scanned (milliseconds)
  // Byte positions of the header's duration and file size values (8-byte big-endian doubles);
  // -1 when the header has none.
  int64_t durationAt_ = -1, sizeAt_ = -1;
  // From the header to the trailer: held_ begins at a tag, and the header is kept up to date.
  bool tags_ = false;
  std::chrono::steady_clock::time_point lastWrite_{}, lastDiskWrite_{};
};
