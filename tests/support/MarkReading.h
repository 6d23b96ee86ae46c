// Reading the marks of a recording: when its pictures flash white and when its sound beeps, so
// tests can tell how far a viewer hears the sound from its picture. Decodes the file with
// libavformat and libavcodec, stamping each picture and sound sample by its own time stamp, so a
// gap in either stream is seen where a player would see it. Pure functions, any thread.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// One picture: its time (seconds) and the mean of its luma plane as coded (16..235 for video
// range: black is 16, white 235).
struct PictureLevel {
  double t = 0;
  double luma = 0;
};

// What to take as a beep: a sample of the first channel at least `loud` (a share of full scale)
// after at least `quietSeconds` of samples below it.
struct BeepRule {
  double loud = 0.12;
  double quietSeconds = 0.1;
};

struct MarkReading {
  std::string error;                   // empty when the file was read to its end
  std::vector<PictureLevel> pictures;  // the best video stream's pictures, in presentation order
  std::vector<double> beeps;           // when each beep begins (seconds)
  int sampleRate = 0;                  // of the best audio stream; 0 without one
  double soundSeconds = 0;             // decoded sound: samples / rate
  double firstSound = -1;              // the first sound sample's time (seconds)
  double soundEnd = -1;                // the time just after the last sound sample
};

MarkReading ReadMarks(const std::string& media, const BeepRule& beep = {});

// When each run of pictures brighter than `whiteAbove` begins.
std::vector<double> FlashOnsets(const std::vector<PictureLevel>& pictures, double whiteAbove = 200);

// The longest stretch (seconds) over which consecutive pictures keep one level (within
// `tolerance`): a frozen picture, or a file that shows one level for long.
double LongestSameLevel(const std::vector<PictureLevel>& pictures, double tolerance = 2);

// A flash and the beep nearest to it; offset > 0 when the sound comes after its picture.
struct MarkPair {
  double flash = 0, beep = 0;
  double offset() const { return beep - flash; }
};
struct MarkPairs {
  std::vector<MarkPair> pairs;  // in the flashes' order
  int lonelyFlashes = 0;        // flashes with no beep within maxApart
  int lonelyBeeps = 0;          // beeps that no flash took
};
// Pairs each flash with the nearest beep within maxApart seconds that no earlier flash took.
MarkPairs PairMarks(const std::vector<double>& flashes, const std::vector<double>& beeps,
                    double maxApart);

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double Median(std::vector<double> v);

// The typical step of y from one value of x to the next: y's median at each x, then the median of
// the slopes between neighbouring values of x. A trend that goes on step by step (a lag that grows
// pass by pass, marks that come at another rate than the file's) moves every step; a busy machine
// that held the stream up once moves one step, which leaves the median alone. x ascending; 0 with
// fewer than two values of x.
double MedianStep(const std::vector<double>& x, const std::vector<double>& y);

}  // namespace testsupport
