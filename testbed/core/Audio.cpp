/*
 * Converts between 16-bit samples and mu-law codes, and produces a sine tone whose stored position
 * keeps the phase continuous from one chunk to the next.
 */
#include "testbed/core/Audio.h"

#include <cmath>
#include <numbers>

namespace vsp::testbed {

uint8_t LinearToMulaw(int16_t sample) {
  constexpr int kBias = 0x84;
  constexpr int kClip = 32635;
  int s = sample;
  const int sign = s < 0 ? 0x80 : 0;
  if (s < 0) s = -s;
  if (s > kClip) s = kClip;
  s += kBias;
  int exponent = 7;
  // Finds the highest set bit. For 1000, s is 1132, so exponent is 3, mantissa 1 and the inverted
  // code 0xCE, which decodes to 988.
  for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (s >> (exponent + 3)) & 0x0F;
  return uint8_t(~(sign | exponent << 4 | mantissa));
}

int16_t MulawToLinear(uint8_t code) {
  const int c = ~code & 0xFF;
  const int exponent = (c >> 4) & 0x07;
  const int mantissa = c & 0x0F;
  const int magnitude = ((mantissa << 3) + 0x84) << exponent;
  return int16_t(c & 0x80 ? 0x84 - magnitude : magnitude - 0x84);
}

Bytes ToneSource::Next(size_t count) {
  Bytes out(count);
  for (size_t i = 0; i < count; ++i, ++position_) {
    const double t = double(position_) / kAudioRate;
    const double v = amplitude_ * 32767.0 * std::sin(2 * std::numbers::pi * frequency_ * t);
    out[i] = LinearToMulaw(int16_t(std::lround(v)));
  }
  return out;
}

}  // namespace vsp::testbed
