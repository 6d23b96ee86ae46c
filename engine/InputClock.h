// One sound input's clock against the engine's (the machine's steady clock): when the sound it
// delivers into its ring was captured (its time line).
// The input's own thread notes arrivals, any thread reads positions, under the clock's own lock.
#pragma once

#include <cstdint>
#include <mutex>

// The writer notes every block as it arrives with the ring's count of stored
// bytes; a block cannot arrive before its last sample was captured, so each arrival puts the sound
// captured at that instant at or beyond that count, and the time line keeps the highest such
// position, advanced at the input's rate. Whatever the input holds (a sound server's
// buffer, a device's period, a burst after a stall) shows as later arrivals and counts for
// nothing. The time line may fall behind slowly (kCreepShare), so an input whose delay grows moves
// it with it; a single prompt block then counts for a while, and the time line changes smoothly
// whatever size and timing the blocks come in. An input that stops for a while starts it afresh.
class InputClock {
 public:
  // How fast the time line may fall behind the input's own rate: well above any sound card's clock
  // error (under 0.01 %), and slow enough that blocks arriving tens of
  // milliseconds either side of their period (a source with a period of a second or two) leave it
  // within a few milliseconds of where the promptest of them put it.
  static constexpr double kCreepShare = 0.002;
  // An input that delivered nothing for this long is no longer live; its next block starts the
  // time line afresh. Longer than any input's period: the ring holds three seconds, so no input
  // that is mixed whole delivers in longer blocks.
  static constexpr uint64_t kIdleMs = 3000;

  // Forgets every arrival (a new run).
  void Reset();
  // A block arrived at atMs (or its last sample was captured then, when the input can tell); the
  // ring has stored storedBytes since it was made.
  void Arrived(uint64_t atMs, int64_t storedBytes);
  // The ring position (bytes since it was made) of the sound captured at atMs; false when the
  // input has delivered nothing in the last kIdleMs before atMs. liveSinceMs, when given, receives
  // when the input's current stretch of deliveries began.
  bool PositionAt(double atMs, double* position, uint64_t* liveSinceMs = nullptr) const;

 private:
  mutable std::mutex mu_;
  bool any_ = false;      // an arrival since the last Reset (or idle stretch)
  uint64_t firstMs_ = 0;  // of the first arrival of this stretch
  uint64_t lastMs_ = 0;   // of the last arrival
  double anchorMs_ = 0;   // the time line passes through (anchorMs_, anchorPosition_)
  double anchorPosition_ = 0;
};
