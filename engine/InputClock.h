// One sound input's clock against the engine's (the machine's steady clock): when the sound it
// delivers into its ring was captured (its time line), how fast it really delivers (its measured
// rate), and how fast the mixer is to take its sound so that the two clocks never drift apart (its
// rate correction).
// The input's own thread notes arrivals, the audio thread steers, any thread reads positions; one
// lock keeps the time line, the rate it runs at and the correction together.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

// The time line. The writer notes every block as it arrives with the ring's count of stored
// bytes; a block cannot arrive before its last sample was captured, so each arrival puts the sound
// captured at that instant at or beyond that count, and the time line keeps the highest such
// position, advanced at the input's measured rate. Whatever the input holds (a sound server's
// buffer, a device's period, a burst after a stall) shows as later arrivals and counts for
// nothing. The time line may fall behind slowly (kCreepShare), so an input whose delay grows moves
// it with it; a single prompt block then counts for a while, and the time line changes smoothly
// whatever size and timing the blocks come in.
//
// Runs. An input whose writer stopped (switched off, its device lost or closed, or found stopped
// by the mixer) and one that delivered nothing for kIdleMs begins a new run with its next block:
// the sound it brings was captured after a gap that nothing in the ring stands for, so the run
// has a time line of its own, from that block on, and a rate measured afresh (the bounds before
// the gap would read the gap as a slow clock).
//
// The rate. The promptest arrival of each stretch of kRateWindowMs bounds when the ring's first
// byte was captured, at the nominal rate; a device whose crystal runs slow moves that bound later
// by its error every second, one that runs fast earlier. A straight line through the bounds of
// the last minute or so gives the rate; while they are few or spread widely (a source that hands
// over seconds at once, each block a few tens of milliseconds late or not) the measurement counts
// for that much less against the nominal rate, so a wandering block never moves the pitch. While
// the rate is not known (half its say at least), a distance beyond the set point is taken as a
// better view of the time line (a prompter block than the first), not as drift: the set point rises
// with it, and the ring keeps the margin it started with.
//
// The correction. The mixer takes the input's sound through a resampler whose ratio (input samples
// per sample of the engine's clock) this clock sets. Once the input is mixed, the distance between
// the sound captured at an instant and the sound the mixer takes at that instant is held at a set
// point: the ratio is the measured rate, a little more while the distance is beyond the set point
// and a little less while it falls short, so what the rate's measurement has not caught up with
// yet is taken up over kSteerSeconds.
class InputClock {
 public:
  // How fast the time line may fall behind the input's own rate: well above what is left of a
  // sound card's clock error once its rate is measured, and slow enough that blocks arriving tens
  // of milliseconds either side of their period (a source with a period of a second or two) leave
  // it within a few milliseconds of where the promptest of them put it.
  static constexpr double kCreepShare = 0.002;
  // An input that delivered nothing for this long is no longer live; its next block starts the
  // time line afresh. Longer than any input's period: the ring holds three seconds, so no input
  // that is mixed whole delivers in longer blocks.
  static constexpr uint64_t kIdleMs = 3000;
  // The rate is measured from the promptest arrival of each stretch this long: a few dozen blocks
  // of an input that delivers every 20 ms, each block of one that delivers a second or two at once
  // ...
  static constexpr uint64_t kRateWindowMs = 250;
  // ... over the last this many stretches (a minute of a steady input): long enough that a
  // block's wandering arrival moves the rate by a few hundredths of a per cent at the most, short
  // enough to follow a crystal that warms up.
  static constexpr int kRateWindows = 240;
  // How far from nominal a device's rate may be expected: sound cards keep within a few hundredths
  // of a per cent, cheap devices a tenth. A measurement no surer than this counts for half.
  static constexpr double kRateSpread = 0.0005;
  // How far the promptest arrivals of a window are taken to wander before enough windows say
  // otherwise (as much as one window's say): a sound server's blocks a few milliseconds late.
  static constexpr double kExpectedScatterMs = 2;
  // The distance is brought back to its set point over about this long: a block arriving ten
  // milliseconds early or late moves the pitch by a thirtieth of a per cent at the most, and what
  // the rate's measurement has yet to catch up with is taken up meanwhile.
  static constexpr double kSteerSeconds = 60;
  // The distance is smoothed over this long first: the time line of an input that delivers in
  // blocks of a second or two steps at each block, which would otherwise be heard as a wobble.
  static constexpr double kSmoothSeconds = 2;
  // The most the mixer takes faster or slower than the input's nominal rate: beyond the few
  // hundredths of a per cent of any sound card, a device half a per cent off (a cheap one on its
  // own crystal) with room to steer, and still too little to be heard as a change of pitch.
  static constexpr double kMostCorrection = 0.0075;

  // Forgets every arrival and what was measured (a new run of the engine).
  void Reset();
  // A block arrived at atMs (or its last sample was captured then, when the input can tell); it
  // went into the ring from byte fromBytes on, and the ring has stored storedBytes since it was
  // made.
  void Arrived(uint64_t atMs, int64_t fromBytes, int64_t storedBytes);
  // The input's writer has stopped: its next block begins a new run. Any thread.
  void EndRun();
  // The ring position (bytes since it was made) of the sound captured at atMs; false when the
  // input has delivered nothing in the last kIdleMs before atMs, or its run has ended since.
  bool PositionAt(double atMs, double* position) const;
  // The ring position of the run's first byte: what lies before it belongs to an earlier run.
  int64_t RunFrom() const;
  // The input's rate as measured against the engine's clock (1: nominal).
  double Rate() const;

  // Audio thread. The mixer starts taking the input's sound and holds the distance at
  // setPointMs; Shift moves the set point (the mixer fell behind its schedule, or the input is
  // delayed to meet another); Release stops steering (the input ran dry).
  void Hold(double setPointMs);
  void Shift(double ms);
  void Release();
  double SetPoint() const;
  // One frame of frameMs was mixed with the distance at distanceMs: returns the ratio for what
  // follows (the measured rate while not holding).
  double Steer(double distanceMs, double frameMs);

 private:
  // With mu_ held: the rate from the windows' bounds.
  void MeasureLocked();
  // With mu_ held: the rate is known well enough to steer by (see kRateSpread).
  bool KnownLocked() const { return weight_ >= 0.5; }

  // The promptest arrival of a window: when, and the bound it put on the capture of byte 0.
  struct Bound {
    double atMs = 0;
    double byteZeroMs = 0;
  };

  mutable std::mutex mu_;
  bool any_ = false;     // an arrival in this run
  int64_t runFrom_ = 0;  // the ring position of the run's first byte
  uint64_t lastMs_ = 0;  // of the last arrival
  double anchorMs_ = 0;  // the time line passes through (anchorMs_, anchorPosition_)
  double anchorPosition_ = 0;
  double rate_ = 1;    // measured, and the time line's slope (times the nominal rate)
  double weight_ = 0;  // the measurement's say in rate_
  // The last count_ windows' bounds, in turn (next_ is overwritten next).
  std::array<Bound, kRateWindows> bounds_{};
  int count_ = 0;
  int next_ = 0;
  int64_t window_ = -1;  // the window of the last arrival (since any arrival of the run)
  Bound current_;        // its promptest arrival so far
  uint64_t runStartMs_ = 0;
  bool holding_ = false;
  double setPointMs_ = 0;
  double smoothedMs_ = 0;  // the distance's error from the set point, smoothed
};
