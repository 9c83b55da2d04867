// A started and opened port whose link is up to an in-process devsim (its serial port 1). The
// tests send control requests through the in-process I/O manager and read the command frames
// devsim received.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/port/DeviceControl.h"
#include "driver/port/SerialControl.h"
#include "driver/port/tests/DevsimPeer.h"
#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {

class ControlTest : public SerialTest {
 protected:
  static constexpr ULONG kNetTimeOutMs = 1000;

  // Not SerialTest's own: that one plays the link, this port has a real one.
  void SetUp() override {
    PortTest::SetUp();
    devsim_ = std::make_unique<DevsimPeer>(std::vector<std::string>{"--mode", "sink"});
    ASSERT_FALSE(HasFailure()) << "devsim did not start";
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    WriteRequiredValues(0, 5);
    const std::string parameters = InstanceKey(0) + "\\Device Parameters";
    SetHiveDword(parameters, "NetTimeOut", kNetTimeOutMs);
    // No keep-alives: devsim's log holds only what the requests sent.
    SetHiveDword(parameters, "SessionRecovery", 0);
    pdo_ = CreatePdo(0);
    ASSERT_EQ(AddDevice(driver_, pdo_), STATUS_SUCCESS);
    ASSERT_EQ(Start(pdo_), STATUS_SUCCESS);
    port_ = PortOn(pdo_);
    ASSERT_NE(port_, nullptr);
    device_ = port_->DeviceObject;
    BringLinkUp();
  }

  void TearDown() override {
    if (port_ != nullptr) {
      ExpectIdle();
      TakeLinkDown();
    }
    PortTest::TearDown();
    devsim_.reset();
  }

  // Opens the port: its link comes up to devsim's port 1; the log starts empty afterwards.
  void BringLinkUp() {
    const std::string parameters = InstanceKey(0) + "\\Device Parameters";
    SetHiveDword(parameters, "DataPort", devsim_->DataPort(1));
    SetHiveDword(parameters, "CommandPort", devsim_->CommandPort(1));
    ASSERT_EQ(IoOpenUserFile(u"\\DosDevices\\COM5", &file_), STATUS_SUCCESS);
    ClearLog();
  }

  void TakeLinkDown() {
    if (file_ != nullptr) {
      ResetDevsimFaults();
      EXPECT_EQ(IoCloseUserFile(file_), STATUS_SUCCESS);
    }
    file_ = nullptr;
  }

  // --- devsim ---
  std::vector<std::string> Devsim(const std::string& command) { return devsim_->Ok(command); }
  // The command frames devsim received since the last ClearLog, as hex ("10 02 06 03").
  std::vector<std::string> DeviceFrames() { return devsim_->LoggedFrames(1); }
  void ClearLog() { Devsim("clear 1"); }
  // Back to answering everything at once, as asked.
  void ResetDevsimFaults() {
    for (const char* command :
         {"reply 1 all normal", "delay 1 all 0", "refuse-baud 1 none", "drain 1 0"}) {
      Devsim(command);
    }
  }
  // The device says in a status report whether it takes the extended commands; the port learns
  // it from there.
  void SetExtended(bool on) {
    Devsim(std::string("extended 1 ") + (on ? "on" : "off"));
    Devsim("status 1 nomodem");
    ASSERT_TRUE(Eventually([&] { return port_->DeviceExtendedCommands == (on ? 1 : 0); }));
  }

  // --- Requests ---
  template <typename T>
  static Bytes BytesOfRecord(const T& record) {
    Bytes bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
  }
  template <typename T>
  Request ControlWith(ULONG code, const T& input) {
    return Control(code, BytesOfRecord(input));
  }
  Request Internal(ULONG code, const Bytes& input = {}, ULONG outputLength = 0) {
    return Request(IoIssueDeviceControl(device_, nullptr, code,
                                        input.empty() ? nullptr : input.data(),
                                        static_cast<ULONG>(input.size()), outputLength, TRUE));
  }
  // The output of a completed request as a record (zero-filled where the output is shorter).
  template <typename T>
  static T OutputAs(const Request& request) {
    T record{};
    const Bytes out = request.Output();
    std::memcpy(&record, out.data(), std::min(out.size(), sizeof record));
    return record;
  }
  // Issues a query and returns its output; the request must succeed with `sizeof(T)` bytes.
  template <typename T>
  T Query(ULONG code) {
    Request request = Control(code, {}, sizeof(T));
    EXPECT_TRUE(request.Wait());
    EXPECT_EQ(request.Status(), STATUS_SUCCESS);
    EXPECT_EQ(request.Information(), sizeof(T));
    return OutputAs<T>(request);
  }
  // Issues a request and waits for it; its status.
  NTSTATUS Run(Request request) {
    EXPECT_TRUE(request.Wait());
    return request.Status();
  }

  std::unique_ptr<DevsimPeer> devsim_;
  PFILE_OBJECT file_ = nullptr;
};

}  // namespace vsplink::testing

// Records compared byte for byte (found by the checks' argument-dependent lookup).
namespace vsplink {
inline bool operator==(const SERIAL_HANDFLOW& a, const SERIAL_HANDFLOW& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool operator==(const SERIAL_TIMEOUTS& a, const SERIAL_TIMEOUTS& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool operator==(const SERIAL_LINE_CONTROL& a, const SERIAL_LINE_CONTROL& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool operator==(const SERIAL_CHARS& a, const SERIAL_CHARS& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace vsplink
