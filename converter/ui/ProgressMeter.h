// The state behind the progress window: the bar's range, step and position, and the caption
// with the percentage done.
#pragma once

#include <cstdint>
#include <string>

namespace vsp::converter {

// (pos - lower) x 100 / (upper - lower), rounded to the nearest integer with halves rounded up;
// 0 when upper is not above lower. `pos` is taken inside the range.
int ProgressPercent(int32_t lower, int32_t upper, int32_t pos);

// "Progress [20%]".
std::string ProgressCaption(const std::string& caption, int percent);

class ProgressMeter {
 public:
  explicit ProgressMeter(std::string caption) : caption_(std::move(caption)) {}

  // Each returns true when the caption changed (the window shows Caption() then).
  bool SetRange(int32_t lower, int32_t upper);
  void SetStep(int32_t step) { step_ = step; }
  bool SetPos(int32_t pos);
  bool StepIt() { return SetPos(pos_ + step_); }
  // Position back to the lower bound and the plain caption.
  void Clear();

  int32_t Lower() const { return lower_; }
  int32_t Upper() const { return upper_; }
  int32_t Pos() const { return pos_; }
  int Percent() const { return ProgressPercent(lower_, upper_, pos_); }
  // The caption alone until a percentage has been shown.
  std::string Caption() const;

 private:
  bool Update();

  const std::string caption_;
  int32_t lower_ = 0;
  int32_t upper_ = 100;
  int32_t step_ = 10;
  int32_t pos_ = 0;
  int shown_ = -1;  // the percentage in the caption, -1 for none
};

}  // namespace vsp::converter
