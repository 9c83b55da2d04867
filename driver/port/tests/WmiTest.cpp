// WMI requests to a started COM5 through the WMI library: registration, the six serial data
// blocks with their sizes and errors, and the refused changes.
#include <cstring>

#include "driver/platform/wmilib.h"
#include "driver/port/CancelLock.h"
#include "driver/port/SerialControl.h"
#include "driver/port/Wmi.h"
#include "driver/port/tests/OpenPortFixture.h"
#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {
namespace {

constexpr GUID kUnknownGuid = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
// Block 0 is a 2-byte length and four UTF-16 units, 2 + 8 = 10. Block 3 is six ULONGs, 6 * 4 = 24,
// and block 4 is SERIAL_COMMPROP with four bytes after it, 64 + 4 = 68. The order must be that of
// WmiGuid(index), since the tests use one index for both.
constexpr ULONG kBlockSizes[kWmiGuidCount] = {10, 64, 40, 24, 68, 8};  // block 0: "COM5"

struct WmiAnswer {
  NTSTATUS status;
  ULONG_PTR information;
  Bytes data;
};

class WmiTest : public OpenPortTest {
 protected:
  void SetUp() override {
    OpenPortTest::SetUp();
    WriteRequiredValues(0, 5);
    Boot();
  }

  // A null `target` means the port's own device object. A `size` of 0 sends a null buffer, which
  // is how a test asks for the needed size alone. `information` starts at zero from the value
  // initialization.
  WmiAnswer Send(UCHAR minor, const GUID& guid, ULONG size, PDEVICE_OBJECT target = nullptr) {
    WmiAnswer answer{};
    // The filler shows afterwards which bytes the driver wrote: a buffer still full of 0xEE was
    // not touched.
    answer.data.assign(size, 0xEE);
    answer.status =
        WmiSendRequestAndWait(target != nullptr ? target : port_->DeviceObject, minor, guid,
                              size != 0 ? answer.data.data() : nullptr, size, &answer.information);
    return answer;
  }
  WmiAnswer Query(ULONG index, ULONG size) {
    return Send(IRP_MN_QUERY_SINGLE_INSTANCE, WmiGuid(index), size);
  }
  // Copies the object as it lies in memory, any padding included, so T must be trivially copyable
  // and the comparison is byte for byte.
  template <typename T>
  static Bytes BytesOfValue(const T& value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
  }
};

TEST_F(WmiTest, RegistrationNamesThePhysicalDeviceAndTheServiceKey) {
  ASSERT_TRUE(IoWmiIsRegistered(port_->DeviceObject));
  // The GUID is one no block has, yet the request must succeed: the registration answer does not
  // depend on it.
  WmiAnswer answer = Send(IRP_MN_REGINFO, kUnknownGuid, sizeof(WMI_REGINFO_RESULT));
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  WMI_REGINFO_RESULT result;
  // Copied out rather than cast, because a byte vector is not an object of the result's type.
  std::memcpy(&result, answer.data.data(), sizeof result);
  EXPECT_EQ(result.RegFlags, WMIREG_FLAG_INSTANCE_PDO);
  EXPECT_EQ(result.Pdo, pdos_.front());
  ASSERT_NE(result.RegistryPath, nullptr);
  EXPECT_EQ(Text(*result.RegistryPath), kServiceKeyPath);
  EXPECT_EQ(std::u16string(result.MofResourceName), u"MofResource");
}

TEST_F(WmiTest, EveryBlockHasItsSizeAndAShortBufferIsToldTheSizeNeeded) {
  for (ULONG index = 0; index < kWmiGuidCount; ++index) {
    SCOPED_TRACE(::testing::Message() << "block " << index);
    const ULONG size = kBlockSizes[index];
    // Four sizes are tried for each block. For block 0 they are 10, 26, 9 and 0: the first two
    // succeed and report 10 bytes used, the last two fail and report 10 bytes needed.
    WmiAnswer exact = Query(index, size);
    EXPECT_EQ(exact.status, STATUS_SUCCESS);
    EXPECT_EQ(exact.information, size);
    WmiAnswer larger = Query(index, size + 16);
    EXPECT_EQ(larger.status, STATUS_SUCCESS);
    EXPECT_EQ(larger.information, size);
    // Holds only for blocks that stay the same between two queries, so nothing may change the
    // port's state inside this loop.
    EXPECT_EQ(Bytes(larger.data.begin(), larger.data.begin() + size), exact.data);
    WmiAnswer shorter = Query(index, size - 1);
    EXPECT_EQ(shorter.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(shorter.information, size);
    EXPECT_EQ(shorter.data, Bytes(size - 1, 0xEE)) << "a short buffer is left alone";
    WmiAnswer none = Query(index, 0);
    EXPECT_EQ(none.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(none.information, size);
  }
  EXPECT_EQ(Send(IRP_MN_QUERY_SINGLE_INSTANCE, kUnknownGuid, 64).status, STATUS_WMI_GUID_NOT_FOUND);
}

TEST_F(WmiTest, BlocksCarryTheNameSettingsStatisticsPropertiesAndLineState) {
  // The leading 8 is the length in bytes of the four characters, low byte first. It counts neither
  // itself nor a terminator, and none follows.
  EXPECT_EQ(Query(0, 10).data, (Bytes{8, 0, 'C', 0, 'O', 0, 'M', 0, '5', 0}));
  EXPECT_EQ(Query(1, 64).data, BytesOfValue(port_->WmiCommData));
  EXPECT_EQ(Query(2, 40).data, Bytes(40, 0));

  // Statistics are those of the moment of each query.
  for (ULONG received : {0u, 1234u, 99u}) {
    // The counters are replaced as a whole under the cancel lock. The received count goes up and
    // then down again, so an answer kept from an earlier query, or a running maximum, would not
    // match.
    UnderCancelLock([&] { port_->PerfStats = SERIALPERF_STATS{received, 77, 1, 2, 3, 4}; });
    const ULONG expected[6] = {received, 77, 1, 2, 3, 4};
    EXPECT_EQ(Query(3, 24).data, BytesOfValue(expected));
  }

  // The properties request's answer, then four zero bytes.
  Request properties(IoIssueDeviceControl(port_->DeviceObject, nullptr, IOCTL_SERIAL_GET_PROPERTIES,
                                          nullptr, 0, sizeof(SERIAL_COMMPROP), FALSE));
  ASSERT_TRUE(properties.Wait());
  ASSERT_EQ(properties.Status(), STATUS_SUCCESS);
  Bytes expected = properties.Output();
  ASSERT_EQ(expected.size(), sizeof(SERIAL_COMMPROP));
  expected.insert(expected.end(), 4, 0);
  EXPECT_EQ(Query(4, 68).data, expected);

  // In these rows the first two bytes both equal `lines`. The third joins the CTS handshake bit
  // 0x08 of the control word with the bits 0x83 of the flow word. In the second row that is 0x08 |
  // (0xC3 & 0x83) = 0x8B, so bit 0x40 is dropped; in the third row the DSR handshake leaves no
  // trace either.
  const struct {
    ULONG lines;
    ULONG controlHandShake;
    ULONG flowReplace;
    Bytes block;
  } lineStates[] = {
      {3, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, {0x03, 0x03, 0, 0, 0, 0, 0, 0}},
      {1, SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, 0xC3, {0x01, 0x01, 0x8B, 0, 0, 0, 0, 0}},
      {2, SERIAL_DSR_HANDSHAKE, SERIAL_RTS_HANDSHAKE, {0x02, 0x02, 0x80, 0, 0, 0, 0, 0}},
      {0, SERIAL_CTS_HANDSHAKE, SERIAL_AUTO_TRANSMIT, {0, 0, 0x09, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : lineStates) {
    SCOPED_TRACE(::testing::Message() << "lines " << c.lines << ", handshake " << std::hex
                                      << c.controlHandShake << "/" << c.flowReplace);
    // The line state and the handshake are set under different locks, ControlLock and the cancel
    // lock. They are taken one after the other, never nested, and both are released before the
    // query runs.
    KIRQL irql;
    KeAcquireSpinLock(&port_->ControlLock, &irql);
    port_->DtrRtsState = c.lines;
    KeReleaseSpinLock(&port_->ControlLock, irql);
    {
      CancelLock lock;
      port_->HandFlow.ControlHandShake = c.controlHandShake;
      port_->HandFlow.FlowReplace = c.flowReplace;
    }
    EXPECT_EQ(Query(5, 8).data, c.block);
  }
}

TEST_F(WmiTest, EveryChangeIsRefused) {
  for (ULONG index = 0; index < kWmiGuidCount; ++index) {
    SCOPED_TRACE(::testing::Message() << "block " << index);
    for (UCHAR minor : {IRP_MN_CHANGE_SINGLE_INSTANCE, IRP_MN_CHANGE_SINGLE_ITEM}) {
      // The buffer is four bytes larger than the block, so the refusal cannot come from a lack of
      // room.
      WmiAnswer answer = Send(minor, WmiGuid(index), kBlockSizes[index] + 4);
      EXPECT_EQ(answer.status, STATUS_INVALID_DEVICE_REQUEST);
      EXPECT_EQ(answer.information, 0u);
    }
  }
  // The name reads as before, so the refused requests, whose buffers held 0xEE, changed nothing.
  EXPECT_EQ(Query(0, 10).data, (Bytes{8, 0, 'C', 0, 'O', 0, 'M', 0, '5', 0}));
}

// The callbacks themselves, for an index the library would never hand them.
NTSTATUS CallWithIndexSix(PDEVICE_OBJECT device, PIRP irp) {
  PortExtension* port = PortOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto* buffer = static_cast<PUCHAR>(stack->Parameters.WMI.Buffer);
  const ULONG size = stack->Parameters.WMI.BufferSize;
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
      ULONG length = 0;
      // Valid indexes are 0 to 5, so 6 is the first one past the end. One instance, number 0, is
      // asked for, hence a single length variable. This routine does not complete the IRP itself;
      // the callback has to, or the sender would wait forever.
      return port->WmiLibInfo.QueryWmiDataBlock(device, irp, 6, 0, 1, &length, size, buffer);
    }
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
      return port->WmiLibInfo.SetWmiDataBlock(device, irp, 6, 0, size, buffer);
    default:
      return port->WmiLibInfo.SetWmiDataItem(device, irp, 6, 0, 0, size, buffer);
  }
}

TEST_F(WmiTest, AnIndexBeyondTheSixBlocksIsNotFound) {
  // Kept so that the entry can be put back at the end. The checks in between must stay EXPECT: a
  // failing ASSERT would return at once and leave the replacement installed.
  PDRIVER_DISPATCH dispatch = driver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL];
  driver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = CallWithIndexSix;
  for (UCHAR minor :
       {IRP_MN_QUERY_SINGLE_INSTANCE, IRP_MN_CHANGE_SINGLE_INSTANCE, IRP_MN_CHANGE_SINGLE_ITEM}) {
    SCOPED_TRACE(::testing::Message() << "minor " << int(minor));
    // The GUID sent does not matter here, because the replacement routine never looks it up.
    WmiAnswer answer = Send(minor, WmiGuid(0), 128);
    EXPECT_EQ(answer.status, STATUS_WMI_GUID_NOT_FOUND);
    EXPECT_EQ(answer.information, 0u);
  }
  driver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = dispatch;
}

TEST_F(WmiTest, RequestsForOtherProvidersAndOtherMinorsGoDownTheStack) {
  // Meant for the physical device object: forwarded to the bus, which leaves the status as it is.
  EXPECT_EQ(Send(IRP_MN_QUERY_SINGLE_INSTANCE, WmiGuid(3), 24, pdos_.front()).status,
            STATUS_NOT_SUPPORTED);
  // The GUID and size are those of a query that succeeds elsewhere in these tests, so the status
  // comes from the minor code alone.
  EXPECT_EQ(Send(0x0c, WmiGuid(3), 24).status, STATUS_NOT_SUPPORTED);
}

// After a surprise removal the port's name is gone: its block cannot be given any more, while
// the others still can.
TEST_F(WmiTest, PortNameBlockNeedsTheName) {
  ASSERT_EQ(IoSendPnpRequest(pdos_.front(), IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  // The name block needed only 10 bytes while the port had its name, so 64 rules out the buffer as
  // the cause of the failure.
  WmiAnswer name = Query(0, 64);
  EXPECT_EQ(name.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(name.information, 0u);
  EXPECT_EQ(Query(3, 24).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace vsplink::testing
