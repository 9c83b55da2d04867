// The test bed dialog's rules that need no window: how field texts become the numbers handed to
// the control, and how the control's reports become texts.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/core/ControlIds.h"

namespace vsp::testbed {

// A whole decimal number: optional blanks, an optional sign, digits, optional blanks; nullopt
// for anything else or a value outside 32 bits.
std::optional<int32_t> ParseDecimal(std::string_view text);

// HttpPort: 80 when the field is 0, negative, not a number, or above the largest port 65535.
int32_t HttpPortValue(std::string_view text);

// Channel ID and Stream ID: a negative value or a field that holds no number becomes 1, and the
// field then shows "1" (`replaced`).
struct IdValue {
  int32_t value = 1;
  bool replaced = false;
};
IdValue IdFieldValue(std::string_view text);

// File Time, File Length and the multicast ports: the number, 0 when the field holds none.
int32_t NumberFieldValue(std::string_view text);

// The items of the preset list from the control's text: the pieces before each '#', numbered
// from 1; an empty piece shows its number. Text after the last '#' is not an item.
std::vector<std::string> SplitPresetNames(std::string_view names);

// Label of the Connect button for a connection state.
const char* ConnectButtonText(int32_t state);

// Status text for a RecordStatus value; nullopt leaves the text as it is.
std::optional<const char*> RecordStatusText(int32_t status);

// DI field: eight characters '1' or '0' for input bits 7 down to 0.
std::string DigitalInputsText(int32_t inputs);
// DO1 (bit 0) and DO2 (bit 1): "Close" when the bit is set, else "Open".
const char* DigitalOutputText(int32_t outputs, int bit);

// Name of a snapshot or saved frame from the local time: year, month, day, '_', hour, minute,
// second, each without leading zeros ("%d%d%d_%d%d%d").
std::string TimeStampName(const std::tm& local);

// An IPv4 address in dotted decimal ("%d.%d.%d.%d").
std::string FormatAddress(const std::array<uint8_t, 4>& address);

// The direction buttons: what is sent while a button is held and when it is let go.
enum class SpeedSource { Tilt, Pan, Zoom };
struct PtzButton {
  int controlId;
  const char* label;
  const char* pressWord;
  SpeedSource speed;
  const char* releaseWord;
};
inline constexpr std::array<PtzButton, 6> kPtzButtons = {{
    {IDC_UP, "Up", "up", SpeedSource::Tilt, "tstop"},
    {IDC_LEFT, "Left", "left", SpeedSource::Pan, "pstop"},
    {IDC_RIGHT, "Right", "right", SpeedSource::Pan, "pstop"},
    {IDC_DOWN, "Down", "down", SpeedSource::Tilt, "tstop"},
    {IDC_ZOOM_IN, "Zoom In", "zin", SpeedSource::Zoom, "zstop"},
    {IDC_ZOOM_OUT, "Zoom Out", "zout", SpeedSource::Zoom, "zstop"},
}};

}  // namespace vsp::testbed
