// Pan, tilt and zoom of the stand-in camera, its presets, the audio tone's coding, and files
// that never replace another.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "converter/testgen/Tools.h"
#include "testbed/core/Audio.h"
#include "testbed/core/NewFile.h"
#include "testbed/core/Ptz.h"

namespace vsp::testbed {
namespace {

namespace fs = std::filesystem;

TEST(PtzTest, CommandsMoveAndStop) {
  const struct {
    const char* word;
    int32_t value;
    int32_t result;
    PtzPosition after;  // after one second
  } cases[] = {
      {"up", 8, 0, {0, 32, 1}},       {"down", 16, 0, {0, -64, 1}},
      {"right", 1, 0, {4, 0, 1}},     {"left", 5, 0, {-20, 0, 1}},
      {"zin", 10, 0, {0, 0, 2}},      {"zout", 8, 0, {0, 0, 1}},  // already fully out
      {"up", 0, 0, {0, 0, 1}},        {"up", 17, -1, {0, 0, 1}},
      {"left", -1, -1, {0, 0, 1}},    {"spin", 3, -1, {0, 0, 1}},
      {"UP", 3, -1, {0, 0, 1}},       {"", 0, -1, {0, 0, 1}},
      {"gopreset", 0, -1, {0, 0, 1}},  // never set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.value));
    PtzState ptz;
    EXPECT_EQ(ptz.Command(c.word, c.value), c.result);
    ptz.Advance(1.0);
    EXPECT_DOUBLE_EQ(ptz.position().pan, c.after.pan);
    EXPECT_DOUBLE_EQ(ptz.position().tilt, c.after.tilt);
    EXPECT_DOUBLE_EQ(ptz.position().zoom, c.after.zoom);
  }

  PtzState ptz;
  ptz.Command("up", 16);
  ptz.Command("right", 16);
  ptz.Command("zin", 16);
  ptz.Advance(10.0);  // tilt and zoom stop at their ends, pan turns on around
  EXPECT_DOUBLE_EQ(ptz.position().tilt, 90);
  EXPECT_DOUBLE_EQ(ptz.position().zoom, 10);
  EXPECT_DOUBLE_EQ(ptz.position().pan, 640 - 720);
  ptz.Command("tstop", 0);
  ptz.Command("pstop", 0);
  ptz.Command("zstop", 0);
  EXPECT_FALSE(ptz.moving());
  const PtzPosition still = ptz.position();
  ptz.Advance(5.0);
  EXPECT_DOUBLE_EQ(ptz.position().pan, still.pan);
}

TEST(PtzTest, PresetsAreNumberedFromOneAndGoneToByPosition) {
  PtzState ptz;
  ptz.Command("left", 10);
  ptz.Advance(1.0);
  ptz.Command("pstop", 0);
  ASSERT_TRUE(ptz.SetPresetName("Home", 1));
  ptz.Command("up", 5);
  ptz.Advance(1.0);
  ptz.Command("tstop", 0);
  ASSERT_TRUE(ptz.SetPresetName("Ga#te", 2));
  EXPECT_FALSE(ptz.SetPresetName("x", 0));
  EXPECT_FALSE(ptz.SetPresetName("x", PtzState::kPresetCount + 1));
  EXPECT_EQ(ptz.PresetNames(), "Home#Ga_te#######");

  // The dialog sends "gopreset" with the list position counted from 0 and stores presets with
  // numbers from 1: position 0 is preset 1.
  EXPECT_EQ(ptz.Command("gopreset", 0), 0);
  EXPECT_DOUBLE_EQ(ptz.position().pan, -40);
  EXPECT_DOUBLE_EQ(ptz.position().tilt, 0);
  EXPECT_EQ(ptz.currentPreset(), 1);
  EXPECT_EQ(ptz.Command("gopreset", 1), 0);
  EXPECT_DOUBLE_EQ(ptz.position().tilt, 20);
  EXPECT_EQ(ptz.currentPreset(), 2);
  EXPECT_EQ(ptz.Command("gopreset", 2), -1);
  EXPECT_EQ(ptz.Command("gopreset", -1), -1);
  EXPECT_EQ(ptz.Command("gopreset", PtzState::kPresetCount), -1);
  ptz.Command("zin", 3);
  EXPECT_FALSE(ptz.currentPreset());
}

TEST(AudioTest, MulawCoding) {
  EXPECT_EQ(LinearToMulaw(0), 0xFF);
  EXPECT_EQ(LinearToMulaw(32767), 0x80);
  EXPECT_EQ(LinearToMulaw(-32768), 0x00);
  for (int v = -32768; v <= 32767; v += 97) {
    const int back = MulawToLinear(LinearToMulaw(int16_t(v)));
    // The step of the coarsest segment is 1024.
    EXPECT_LE(std::abs(back - v), std::max(1024, std::abs(v) / 16 + 16)) << v;
  }
  ToneSource tone;
  const Bytes a = tone.Next(800);
  const Bytes b = tone.Next(800);
  EXPECT_EQ(a.size(), 800u);
  EXPECT_NE(a, Bytes(800, 0xFF));  // not silence
  // 440 Hz at 8000 samples per second repeats every 200 samples; the tone runs on across calls.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 200), Bytes(b.begin(), b.begin() + 200));
}

TEST(NewFileTest, NamesAlreadyTakenGetANumber) {
  converter::testgen::TempDir dir;
  converter::testgen::WriteFile(dir / "20241_1.jpg", {1});
  fs::path made;
  ASSERT_TRUE(WriteNewFile(dir.path(), "20241_1", ".jpg", Bytes{2}, &made));
  EXPECT_EQ(made, dir / "20241_1_2.jpg");
  ASSERT_TRUE(WriteNewFile(dir.path(), "20241_1", ".jpg", Bytes{3}, &made));
  EXPECT_EQ(made, dir / "20241_1_3.jpg");
  EXPECT_EQ(converter::testgen::ReadFile(dir / "20241_1.jpg"), Bytes{1});

  for (const char* bad : {"", "..", "a/b", "../x"}) {
    EXPECT_FALSE(WriteNewFile(dir.path(), bad, "", Bytes{4}, &made)) << bad;
  }
  EXPECT_FALSE(WriteNewFile(dir / "missing", "x", ".jpg", Bytes{5}, &made));
}

}  // namespace
}  // namespace vsp::testbed
