// A record file on its way to disk. The FLV muxer writes into this file's I/O context, which holds
// the bytes until they form whole tags and writes them through to the file at least every
// kWriteThroughMs, bringing the header's duration and file size up to date each time: a process
// killed while recording leaves a file that players read up to its last whole tag. A write the
// file system refuses (a full disk) ends the file at its last whole tag with a true header. Used
// by one thread at a time (the streamer's output lock); the disk push it hands out is used
// without that lock.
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
  // How often what the muxer wrote goes to the file: a kill loses at most this much of what the
  // streamer has written (besides what waits in the encoders and the streamer's ordering). A
  // write of a few kilobytes and the header's two values ten times a second cost next to nothing.
  static constexpr auto kWriteThroughMs = std::chrono::milliseconds(100);
  // How often the file system is asked to start writing the file's new pages to the disk, so that
  // a power cut loses little more than its own commit interval rather than the page cache's
  // half minute.
  static constexpr auto kDiskWriteMs = std::chrono::milliseconds(1000);

  // Starts writing the file's new pages to the disk. It holds a descriptor of its own, so it may
  // be used after the file was closed and without the streamer's lock: a slow disk then holds up
  // only the thread that pushes.
  class DiskPush {
   public:
    explicit DiskPush(int fd) : fd_(fd) {}
    ~DiskPush();
    DiskPush(const DiskPush&) = delete;
    DiskPush& operator=(const DiskPush&) = delete;
    void Start() const;

   private:
    const int fd_;
  };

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
  // kWriteThroughMs has passed since the last time. 0, or the error of a failed write; after a
  // failure the file holds its whole tags up to the last one written, its header saying so, and
  // every later write fails with the same error.
  int Written();
  // The disk push once kDiskWriteMs has passed since the last one handed out, else null.
  std::shared_ptr<const DiskPush> DiskPushDue();
  // After the trailer: writes what is held and closes the file. 0, or the first error met.
  int Close();
  // Removes the file (a record file that could not be started, or that holds nothing).
  void Discard();

 private:
  RecordFile(int fd, std::string path);
  static int WritePacket(void* opaque, uint8_t* data, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);

  // Writes held[0, end) at the file's position and drops it from held_. 0 or a negative error.
  int WriteHeld(size_t end);
  // After a failed write: cuts the file back to its last whole tag and makes its header true.
  void Seal();
  // Moves scanned_ over the whole tags in held_ from it on, noting their latest time stamp.
  void ScanTags();
  // Writes the header's duration and file size as of what is on disk. 0 or a negative error.
  int UpdateHeader();

  int fd_;
  const std::string path_;
  AVIOContext* io_ = nullptr;
  std::shared_ptr<const DiskPush> diskPush_;
  int error_ = 0;              // the first failed write; later writes fail with it
  std::vector<uint8_t> held_;  // what the muxer wrote and the file has not got yet
  int64_t onDisk_ = 0;         // the file's position: where held_ goes
  int64_t wholeEnd_ = 0;       // the file up to here is whole: header and tags
  size_t scanned_ = 0;         // held_ up to here is whole tags
  int64_t scannedMs_ = 0;      // the latest time stamp among the tags scanned (milliseconds)
  int64_t onDiskMs_ = 0;       // the latest time stamp among the tags on disk
  // Byte positions of the header's duration and file size values (8-byte big-endian doubles);
  // -1 when the header has none.
  int64_t durationAt_ = -1, sizeAt_ = -1;
  // From the header to the trailer: held_ begins at a tag, and the header is kept up to date.
  bool tags_ = false;
  // The muxer wrote something that is no tag: the header is left as the muxer wrote it.
  bool garbled_ = false;
  std::chrono::steady_clock::time_point lastWrite_{}, lastDiskPush_{};
};
