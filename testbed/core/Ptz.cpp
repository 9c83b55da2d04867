/*
 * Simulates a camera head whose commands only set speeds, while Advance turns speed and elapsed
 * time into a new position. A preset stores the position under a name, and going to it jumps there
 * and ends all movement. The current preset is remembered until a command starts a movement.
 */
#include "testbed/core/Ptz.h"

#include <algorithm>
#include <cmath>

namespace vsp::testbed {

int32_t PtzState::Command(std::string_view word, int32_t value) {
  struct Move {
    std::string_view word;
    // Pointing at the speed field lets one loop body serve all six moves; opposite words share a
    // field, so the later command replaces the earlier one.
    int PtzState::*speed;
    int sign;
  };
  static const Move kMoves[] = {
      {"up", &PtzState::tiltSpeed_, 1},   {"down", &PtzState::tiltSpeed_, -1},
      {"right", &PtzState::panSpeed_, 1}, {"left", &PtzState::panSpeed_, -1},
      {"zin", &PtzState::zoomSpeed_, 1},  {"zout", &PtzState::zoomSpeed_, -1},
  };
  for (const Move& m : kMoves) {
    if (word != m.word) continue;
    if (value < 0 || value > kMaxSpeed) return -1;
    this->*m.speed = m.sign * value;
    // Speed 0 is accepted as a stop and keeps the current preset.
    if (value != 0) currentPreset_.reset();
    return 0;
  }
  if (word == "tstop") {
    tiltSpeed_ = 0;
    return 0;
  }
  if (word == "pstop") {
    panSpeed_ = 0;
    return 0;
  }
  if (word == "zstop") {
    zoomSpeed_ = 0;
    return 0;
  }
  if (word == "gopreset") {
    // Positions count from 0 here, preset numbers from 1.
    if (value < 0 || value >= kPresetCount || !presets_[size_t(value)].set) return -1;
    position_ = presets_[size_t(value)].position;
    panSpeed_ = tiltSpeed_ = zoomSpeed_ = 0;
    currentPreset_ = value + 1;
    return 0;
  }
  return -1;
}

void PtzState::Advance(double seconds) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative times.
  if (!moving() || !(seconds > 0)) return;
  double pan = position_.pan + panSpeed_ * kDegreesPerSpeed * seconds;
  // Wraps into -180 up to, but not including, 180. From pan 170 at speed 16 for one second: 170 +
  // 64 = 234, plus 180 is 414, the remainder is 54, and the result is -126. fmod keeps the sign,
  // hence the correction for turns to the left.
  pan = std::fmod(pan + 180.0, 360.0);
  if (pan < 0) pan += 360.0;
  position_.pan = pan - 180.0;
  position_.tilt =
      std::clamp(position_.tilt + tiltSpeed_ * kDegreesPerSpeed * seconds, -90.0, 90.0);
  position_.zoom = std::clamp(position_.zoom + zoomSpeed_ * kZoomPerSpeed * seconds, 1.0, 10.0);
}

bool PtzState::SetPresetName(std::string_view name, int32_t number) {
  if (number < 1 || number > kPresetCount) return false;
  Preset& p = presets_[size_t(number - 1)];
  p.set = true;
  p.name = std::string(name);
  std::replace(p.name.begin(), p.name.end(), '#', '_');
  p.position = position_;
  currentPreset_ = number;
  return true;
}

std::string PtzState::PresetNames() const {
  std::string names;
  for (const Preset& p : presets_) names += p.name + "#";
  return names;
}

}  // namespace vsp::testbed
