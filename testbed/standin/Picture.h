// The stand-in control's picture: a scene drawn locally that the camera's pan, tilt and zoom
// move across, with the time and position written on it, encoded as JPEG.
#pragma once

#include <QDateTime>
#include <QImage>
#include <QSize>
#include <optional>
#include <string>

#include "testbed/core/Dispatch.h"
#include "testbed/core/Ptz.h"

namespace vsp::testbed {

struct SceneInfo {
  int32_t channel = 1;
  QDateTime time;      // shown in the picture
  uint32_t frame = 0;  // frames since connecting
  PtzPosition ptz;
  std::optional<int> preset;
  std::string presetName;
};

QImage RenderScene(QSize size, const SceneInfo& info);

// The JPEG bytes of `image` in at most `maxBytes`, the quality lowered as far as needed; empty
// when even the lowest quality is too large or encoding fails.
Bytes EncodeJpeg(const QImage& image, size_t maxBytes, int quality = 80);

}  // namespace vsp::testbed
