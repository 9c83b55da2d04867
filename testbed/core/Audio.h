// G.711 mu-law samples for the stand-in control's audio: a steady tone cut into chunks of equal
// size, as the video server sends them.
#pragma once

#include <cstdint>

#include "testbed/core/Dispatch.h"

namespace vsp::testbed {

inline constexpr int kAudioRate = 8000;  // samples per second, one byte each

// The mu-law code of a 16-bit linear sample.
uint8_t LinearToMulaw(int16_t sample);
// The linear value of a mu-law code (for checks).
int16_t MulawToLinear(uint8_t code);

class ToneSource {
 public:
  explicit ToneSource(double frequency = 440, double amplitude = 0.3)
      : frequency_(frequency), amplitude_(amplitude) {}
  // The next `count` samples; the tone continues across calls.
  Bytes Next(size_t count);

 private:
  double frequency_;
  double amplitude_;
  uint64_t position_ = 0;
};

}  // namespace vsp::testbed
