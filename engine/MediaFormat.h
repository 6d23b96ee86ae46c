// The engine's media inside, declared once: every input's sound is brought to one format before it
// reaches a ring and the mixer hands it out in frames of it; and how far a source's own stamps may
// step before they count as a jump. Constants only: any thread.
#pragma once

#include <cstdint>

// The engine's sound: 44100 Hz, 2 channels, 16-bit samples, interleaved.
constexpr int kSoundRate = 44100;
constexpr int kSoundChannels = 2;
constexpr int kSoundBitsPerSample = 16;
// One sample of every channel.
constexpr int kSoundSampleBytes = kSoundChannels * kSoundBitsPerSample / 8;
constexpr int kSoundBytesPerSecond = kSoundRate * kSoundSampleBytes;
constexpr double kSoundBytesPerMs = kSoundBytesPerSecond / 1000.0;

// Sound frames are 1024 samples: at 44100 Hz that is 23.22 ms, so the clock counts samples, not
// milliseconds, and never accumulates rounding.
constexpr int kSamplesPerFrame = 1024;
constexpr int kSoundFrameBytes = kSamplesPerFrame * kSoundSampleBytes;

// Milliseconds after the start of a run at which frame k (from 0) is due.
constexpr int64_t FrameDueMs(int64_t k) { return k * kSamplesPerFrame * 1000 / kSoundRate; }
// The time stamp of frame k: the time its last sample ends.
constexpr int64_t FrameStampMs(int64_t k) { return FrameDueMs(k + 1); }

// A source that carries its own time (a media file) whose stamps move by more than this at once,
// either way, has jumped (recordings joined, a stream's clock reset): what follows is not the next
// picture or block of what came before, and the gap is not played.
constexpr int64_t kStampJumpMs = 1000;
