// Pan, tilt and zoom of the stand-in control's camera: the moves the PTZ commands start and stop,
// and the named preset positions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vsp::testbed {

struct PtzPosition {
  double pan = 0;   // degrees, -180 to 180 (turning on wraps around)
  double tilt = 0;  // degrees, -90 to 90
  double zoom = 1;  // magnification, 1 to 10
};

class PtzState {
 public:
  static constexpr int kPresetCount = 8;
  static constexpr int kMaxSpeed = 16;
  // Movement per second at speed 1.
  static constexpr double kDegreesPerSpeed = 4;
  static constexpr double kZoomPerSpeed = 0.1;

  // A command word and its value:
  //   up, down (tilt), left, right (pan), zin, zout (zoom) with a speed 0 to 16: start moving;
  //   tstop, pstop, zstop: stop that movement (the value is ignored);
  //   gopreset with a preset position counted from 0: move there at once.
  // Returns 0 when done, -1 for an unknown word, a speed out of range, or a preset never set.
  int32_t Command(std::string_view word, int32_t value);

  // Moves for `seconds` at the current speeds.
  void Advance(double seconds);

  // Stores the current position as preset `number` (1 to kPresetCount) under `name`; a '#',
  // which separates the names, becomes '_'. False for a number out of range.
  bool SetPresetName(std::string_view name, int32_t number);
  // Every preset's name followed by '#', unset presets with an empty name.
  std::string PresetNames() const;

  const PtzPosition& position() const { return position_; }
  bool moving() const { return panSpeed_ != 0 || tiltSpeed_ != 0 || zoomSpeed_ != 0; }
  // The preset most recently gone to or stored (1-based), while the camera has not moved since.
  std::optional<int> currentPreset() const { return currentPreset_; }
  const std::string& presetName(int number) const { return presets_[size_t(number - 1)].name; }

 private:
  struct Preset {
    bool set = false;
    std::string name;
    PtzPosition position;
  };
  PtzPosition position_;
  int panSpeed_ = 0;  // signed: negative turns left, down, out
  int tiltSpeed_ = 0;
  int zoomSpeed_ = 0;
  std::array<Preset, kPresetCount> presets_;
  std::optional<int> currentPreset_;
};

}  // namespace vsp::testbed
