// Publishing test helpers; see PublishKit.h.
#include "tests/engine/PublishKit.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "engine/RtmpStreamer/IRtmpStreamer.h"
#include "tests/support/TestSupport.h"

namespace testsupport {
namespace {

// Format of the tone Loop pushes: 44100 Hz stereo 16-bit.
constexpr int kSampleRate = 44100;
// Sample frames per audio push: 1024 per channel, 4096 bytes.
constexpr int kSamplesPerBlock = 1024;
constexpr double kToneHz = 440;

}  // namespace

// Every status is kept, a null code as an empty string; the lock lets Count run while statuses
// arrive.
bool StatusRecorder::OnStatus(int level, const char* code) {
  std::lock_guard lock(mu_);
  statuses_.emplace_back(level, code != nullptr ? code : "");
  return true;
}

int StatusRecorder::Count(const std::string& code) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [level, text] : statuses_) n += text == code ? 1 : 0;
  return n;
}

// Eight vertical bars in BGR, each a w/8 wide; column x takes bar ((x + shift) % w) * 8 / w, so
// shift moves them left and wraps. For w = 640 and shift 0, x = 80 starts bar 1.
std::vector<uint8_t> ColourBars(int w, int h, int shift) {
  static const uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                      {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
  std::vector<uint8_t> row(size_t(w) * 3);
  for (int x = 0; x < w; ++x) memcpy(&row[size_t(x) * 3], kBars[((x + shift) % w) * 8 / w], 3);
  std::vector<uint8_t> bgr(row.size() * h);
  // Every row is a copy of the first.
  for (int y = 0; y < h; ++y) memcpy(&bgr[row.size() * y], row.data(), row.size());
  return bgr;
}

Feeder::Feeder(IRtmpStreamer* target, int width, int height, int fps)
    : target_(target), width_(width), height_(height), fps_(fps) {}

void Feeder::UseNoise() {
  // Fixed seed: the same noise pictures on every run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  noise_.resize(4);  // a few, so the encoder cannot predict one from the last
  for (auto& picture : noise_) {
    picture.resize(size_t(width_) * height_ * 3);
    for (uint8_t& b : picture) b = uint8_t(byte(rng));
  }
}

// Loop runs on its own thread with no end time until Stop sets stop_ and joins; Run instead loops
// on the caller's thread for a duration.
void Feeder::Start() {
  stop_ = false;
  thread_ = std::thread([this] { Loop(std::chrono::steady_clock::time_point::max()); });
}

void Feeder::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Feeder::Run(std::chrono::milliseconds duration) {
  stop_ = false;
  Loop(std::chrono::steady_clock::now() + duration);
}

// Interleaves sound and pictures against the steady clock: the next sound block is due when the
// samples pushed since this Loop began would have played, the next picture at frames / fps_. It
// sleeps until the earlier one and pushes it, sound first on a tie. For example, after 2048
// samples sound is due at 46439 µs while at 30 fps frame 1 is due at 33333 µs, so the picture goes
// first.
void Feeder::Loop(std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  const int64_t firstSample = samples_.load();
  const int firstFrame = frames_;
  std::vector<int16_t> block(kSamplesPerBlock * 2);
  while (!stop_ && steady_clock::now() < until) {
    int64_t samples = samples_.load();
    auto soundDue = start + microseconds((samples - firstSample) * 1000000 / kSampleRate);
    auto pictureDue = start + microseconds(int64_t(frames_ - firstFrame) * 1000000 / fps_);
    std::this_thread::sleep_until(std::min(soundDue, pictureDue));
    // Milliseconds of sound pushed in all, across loops: 44100 samples give 1000.
    int64_t clock = samples * 1000 / kSampleRate;
    if (soundDue <= pictureDue) {
      for (int i = 0; i < kSamplesPerBlock; ++i) {
        double t = double(samples + i) / kSampleRate;
        // A 440 Hz sine at amplitude 8000, the same on both channels.
        auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kToneHz * t));
        block[2 * i] = block[2 * i + 1] = v;
      }
      // Length in bytes: two per int16 sample.
      target_->PushAudio(block.data(), int(block.size() * 2), clock);
      samples_ += kSamplesPerBlock;
    } else {
      // With no noise, each frame moves the bars 8 pixels; noise pictures cycle by frame count.
      std::vector<uint8_t> picture = noise_.empty() ? ColourBars(width_, height_, frames_ * 8)
                                                    : noise_[frames_ % noise_.size()];
      // Pictures carry the sound clock plus pictureShift_.
      int length = target_->PushVideo2(picture.data(), int(picture.size()),
                                       clock + pictureShift_.load(), width_, height_);
      // A negative result counts as refused; queueLength_ keeps the result whatever its sign.
      if (length < 0) ++refused_;
      ++pictures_;
      queueLength_ = length;
      ++frames_;
    }
  }
}

FlvInfo ProbeFlv(const std::string& path) {
  FlvInfo info;
  int code = -1;
  std::string json = RunCommand(
      {"ffprobe", "-v", "error", "-show_entries",
       "stream=codec_type,codec_name,profile,width,height,sample_rate,channels:format=duration,"
       "start_time",
       "-of", "json", path},
      &code);
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(json);
  // A failed probe or unparsable JSON returns the info as default-built, before ok is set.
  if (code != 0 || !Json::parseFromStream(builder, in, &root, &errors)) return info;
  for (const Json::Value& s : root["streams"]) {
    // Any stream not "video" is stored as audio; a later stream of the same type overwrites an
    // earlier one.
    StreamInfo* out = s["codec_type"].asString() == "video" ? &info.video : &info.audio;
    out->codec = s["codec_name"].asString();
    out->profile = s["profile"].asString();
    out->width = s["width"].asInt();
    out->height = s["height"].asInt();
    // ffprobe's JSON gives the sample rate, duration and start time as strings, hence atoi and
    // atof.
    out->sampleRate = std::atoi(s["sample_rate"].asString().c_str());
    out->channels = s["channels"].asInt();
    ++info.streams;
  }
  info.duration = std::atof(root["format"]["duration"].asString().c_str());
  info.startTime = std::atof(root["format"]["start_time"].asString().c_str());

  std::istringstream packets(
      RunCommand({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                  "packet=dts,flags", "-of", "csv=p=0", path}));
  std::string line;
  while (std::getline(packets, line)) {
    size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    // Lines read "dts,flags"; the first packet's flags starting with K marks a key frame first.
    if (info.videoDts.empty()) info.firstVideoKey = line[comma + 1] == 'K';
    info.videoDts.push_back(std::atoll(line.substr(0, comma).c_str()));
  }
  std::istringstream sound(
      RunCommand({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                  "packet=pts_time,duration_time", "-of", "csv=p=0", path}));
  while (std::getline(sound, line)) {
    double pts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) == 2) {
      // The latest packet end in ms: pts 1.0 and duration 0.023 give 1023.
      info.audioEndMs = std::max<int64_t>(info.audioEndMs, std::llround((pts + duration) * 1000));
    }
  }
  // Pictures carry the sound clock of their grab, so their spacing follows the grabs, not a
  // frame rate. Without a frame rate in the file (a server's recording keeps none) ffmpeg guesses
  // one and gives its null output that coarse time base, where two close pictures collide and it
  // complains about its own time stamps; a millisecond time base leaves only what the decoders say.
  info.decodeErrors = RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-enc_time_base",
                                  "1:1000", "-f", "null", "-"},
                                 &code, std::chrono::seconds(120), {}, true);
  // Set even when the packet lists or the decode run give nothing.
  info.ok = true;
  return info;
}

}  // namespace testsupport
