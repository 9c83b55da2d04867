#include "converter/ui/ProgressMeter.h"

#include <algorithm>

namespace vsp::converter {

int ProgressPercent(int32_t lower, int32_t upper, int32_t pos) {
  if (upper <= lower) return 0;
  const int64_t span = int64_t(upper) - lower;
  const int64_t done = std::clamp<int64_t>(int64_t(pos) - lower, 0, span);
  // Halves round up: floor((done * 100 + span / 2) / span) with exact halves kept.
  return int((done * 200 + span) / (2 * span));
}

std::string ProgressCaption(const std::string& caption, int percent) {
  return caption + " [" + std::to_string(percent) + "%]";
}

bool ProgressMeter::SetRange(int32_t lower, int32_t upper) {
  lower_ = lower;
  upper_ = upper;
  // A position outside the new range is brought into it, as a bar shows it.
  if (upper_ > lower_) pos_ = std::clamp(pos_, lower_, upper_);
  // Only a caption already showing a percentage follows the new range.
  return shown_ >= 0 && Update();
}

bool ProgressMeter::SetPos(int32_t pos) {
  pos_ = upper_ > lower_ ? std::clamp(pos, lower_, upper_) : lower_;
  return Update();
}

void ProgressMeter::Clear() {
  pos_ = lower_;
  shown_ = -1;
}

bool ProgressMeter::Update() {
  const int percent = Percent();
  if (percent == shown_) return false;
  shown_ = percent;
  return true;
}

std::string ProgressMeter::Caption() const {
  return shown_ < 0 ? caption_ : ProgressCaption(caption_, shown_);
}

}  // namespace vsp::converter
