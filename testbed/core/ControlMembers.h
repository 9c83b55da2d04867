// The video control's members and events by dispatch id, and the values the test bed gives them
// meaning. The test bed reaches the control only through these numbers, so any control with the
// same members can be put in the stand-in's place.
#pragma once

#include "testbed/core/Dispatch.h"

namespace vsp::testbed::member {

// Properties (put unless noted).
inline constexpr DispId kServerIP = 1;               // Str, dotted decimal
inline constexpr DispId kRecordFilePath = 2;         // Str, folder of recordings
inline constexpr DispId kMotionEditMode = 3;         // Bool
inline constexpr DispId kRecordFileLength = 4;       // I4, megabytes per file
inline constexpr DispId kRecordFileTime = 5;         // I4, seconds per file
inline constexpr DispId kUserName = 6;               // Str
inline constexpr DispId kPassword = 7;               // Str
inline constexpr DispId kHttpPort = 9;               // I4
inline constexpr DispId kForceGDI = 10;              // Bool
inline constexpr DispId kTalkButton = 11;            // Bool
inline constexpr DispId kFrameNotify = 16;           // Bool
inline constexpr DispId kDeInterlace = 18;           // Bool
inline constexpr DispId kProtocol = 20;              // I2, see Protocol
inline constexpr DispId kConnectionState = 22;       // I2, get
inline constexpr DispId kMediaType = 23;             // I2, see MediaType
inline constexpr DispId kFrameCodec = 26;            // I2, get, see FrameCodec
inline constexpr DispId kDecodeAV = 30;              // Bool
inline constexpr DispId kChannelID = 35;             // I4
inline constexpr DispId kMulticastInterface = 36;    // Str, dotted decimal
inline constexpr DispId kCodecType = 37;             // I4, see CodecType
inline constexpr DispId kStreamID = 54;              // I4
inline constexpr DispId kUnnamed71 = 71;             // I4, set to 255 before connecting
inline constexpr DispId kOnvifMediaServiceUri = 74;  // Str
inline constexpr DispId kOnvifProfileToken = 75;     // Str
inline constexpr DispId kOnvifStreamUri = 76;        // Str
inline constexpr DispId kTitleText = 79;             // Str, get
inline constexpr DispId kUserAuthDialog = 80;        // Bool

// Methods.
inline constexpr DispId kConnect = 38;         // () -> I4
inline constexpr DispId kGetPresetNames = 39;  // () -> Str, names each followed by '#'
inline constexpr DispId kSetPresetName = 40;   // (Str name, I2 number from 1)
inline constexpr DispId kPtzCommand = 41;      // (Str word, I2 value) -> I4
inline constexpr DispId kStartRecord = 42;     // (I2 file type) -> I4
inline constexpr DispId kStopRecord = 43;      // (I2 file type) -> I4
inline constexpr DispId kHttpCommand = 44;     // (Str verb, Str, Str command, Bool show) -> Str
inline constexpr DispId kDisconnect = 49;      // () -> I4
inline constexpr DispId kAudioPost = 50;       // (Bool on) -> Bool
inline constexpr DispId kSaveSnapshot = 52;    // (Str folder, Str name, Bool)
inline constexpr DispId kSetMulticast = 70;    // (Str video addr, I4 port, Str audio addr, I4 port)
inline constexpr DispId kRotate = 78;          // (I4 degrees) -> I4

}  // namespace vsp::testbed::member

namespace vsp::testbed::event {

inline constexpr DispId kConnectionStateChanged = 1;  // (I2 state)
inline constexpr DispId kRecordStatus = 2;            // (I4 status)
inline constexpr DispId kUnnamed4 = 4;                // (I2, I2)
inline constexpr DispId kFrameRate = 5;               // (I4 frames per second)
inline constexpr DispId kDigitalIO = 7;               // (I4 inputs, I4 outputs)
inline constexpr DispId kNewFrame = 8;                // (I4, I4 size, Bool video, Ref data)
inline constexpr DispId kUnnamed22 = 22;              // (I4, I4, Ref string)
inline constexpr DispId kUnnamed23 = 23;              // (I4, I4, I4)

}  // namespace vsp::testbed::event

namespace vsp::testbed {

enum Protocol : int16_t {
  kProtocolUdp = 1,
  kProtocolTcp = 2,
  kProtocolHttp = 3,
  kProtocolMulticast = 4,
  kProtocolContinuousMulticastPush = 5,
};

enum MediaType : int16_t { kMediaAV = 0, kMediaVideo = 1, kMediaAudio = 2 };

enum CodecType : int32_t { kCodecMpeg4 = 1, kCodecMjpeg = 2, kCodecH264 = 4 };

enum FrameCodec : int16_t { kFrameMpeg4 = 1, kFrameJpeg = 2 };

// Connection states: 0 and 1 mean a connection exists or is being made, 2 to 5 that there is
// none. The meaning of each value below is the stand-in control's.
enum ConnectionState : int16_t {
  kStateConnecting = 0,
  kStateConnected = 1,
  kStateDisconnected = 2,
  kStateConnectFailed = 3,
  kStateConnectionLost = 4,
  kStateRefused = 5,
};
inline bool IsConnectedOrConnecting(int32_t state) {
  return state == kStateConnecting || state == kStateConnected;
}

// Recording file types.
enum FileType : int16_t { kFileTypePes = 0, kFileTypeAvi = 1 };

// RecordStatus values. 2 is the stand-in's "a new file was started"; the dialog shows no text
// for it.
enum RecordStatusCode : int32_t {
  kRecordRecording = 1,
  kRecordNewFile = 2,
  kRecordStart = 3,
  kRecordStop = 4,
  kRecordPathInvalid = 5,
  kRecordCreateFailed = 6,
  kRecordWriteFailed = 7,
};

}  // namespace vsp::testbed
