/*
 * Registers the port with WMI and fills its comm-data block from the current line settings.
 * RegisterWmi gives the WMI library a context with the GUID table and the callbacks; the library
 * then names a block by its index in that table. WmiCommData is a snapshot that queries copy as it
 * stands, so a changed setting shows only after FillWmiCommData has run again.
 */
#include "driver/port/Wmi.h"

namespace vsplink {
namespace {

// The position is the block index that FillBlock switches on: reordering entries would answer one
// GUID with another block's data.
constexpr GUID kWmiGuids[kWmiGuidCount] = {
    {0xA0EC11A8, 0xB16C, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}},
    {0xEDB16A62, 0xB16C, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}},
    {0x270B9B86, 0xB16D, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}},
    {0x56415ACC, 0xB16D, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}},
    {0x8209EC2A, 0x2D6B, 0x11D2, {0xBA, 0x49, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0x10}},
    {0x12FC95C1, 0xCD81, 0x11D3, {0x84, 0xD5, 0x00, 0x00, 0xE8, 0xCB, 0xD3, 0x21}},
};

WMIGUIDREGINFO kWmiGuidList[kWmiGuidCount] = {
    {&kWmiGuids[0], 1, 0}, {&kWmiGuids[1], 1, 0}, {&kWmiGuids[2], 1, 0},
    {&kWmiGuids[3], 1, 0}, {&kWmiGuids[4], 1, 0}, {&kWmiGuids[5], 1, 0},
};

ULONG WmiParity(UCHAR parity) {
  switch (parity) {
    case ODD_PARITY:
      return SERIAL_WMI_PARITY_ODD;
    case EVEN_PARITY:
      return SERIAL_WMI_PARITY_EVEN;
    case MARK_PARITY:
      return SERIAL_WMI_PARITY_MARK;
    case SPACE_PARITY:
      return SERIAL_WMI_PARITY_SPACE;
    default:
      return SERIAL_WMI_PARITY_NONE;
  }
}

}  // namespace

// The index is not checked: it must be below kWmiGuidCount.
const GUID& WmiGuid(ULONG index) {
  return kWmiGuids[index];
}

void FillWmiCommData(PortExtension* port) {
  SERIAL_WMI_COMM_DATA& data = port->WmiCommData;
  data = SERIAL_WMI_COMM_DATA{};
  data.BaudRate = port->CurrentBaud;
  data.BitsPerByte = port->LineControl.WordLength;
  data.Parity = WmiParity(port->LineControl.Parity);
  data.ParityCheckEnable = port->LineControl.Parity != NO_PARITY;
  if (port->LineControl.StopBits == STOP_BIT_1) {
    data.StopBits = SERIAL_WMI_STOP_1;
  } else {
    // Any setting but STOP_BIT_1 is told apart by word length: 5 data bits report 1.5 stop bits, 8
    // report 2.
    data.StopBits = port->LineControl.WordLength == 5 ? SERIAL_WMI_STOP_1_5 : SERIAL_WMI_STOP_2;
  }
  data.XoffCharacter = port->SpecialChars.XoffChar;
  data.XoffXmitThreshold = static_cast<ULONG>(port->HandFlow.XoffLimit);
  data.XonCharacter = port->SpecialChars.XonChar;
  data.XonXmitThreshold = static_cast<ULONG>(port->HandFlow.XonLimit);
  data.MaximumBaudRate = 115200;  // the highest rate in SupportedBauds
  data.MaximumOutputBufferSize = 0xFFFFFFFF;
  data.Support16BitMode = FALSE;
  data.SupportDTRDSR = TRUE;
  data.SupportIntervalTimeouts = TRUE;
  data.SupportParityCheck = TRUE;
  data.SupportRTSCTS = TRUE;
  data.SupportXonXoff = TRUE;
  data.SettableBaudRate = TRUE;
  data.SettableDataBits = TRUE;
  data.SettableFlowControl = TRUE;
  data.SettableParity = TRUE;
  data.SettableParityCheck = TRUE;
  data.SettableStopBits = TRUE;
  data.IsBusy = FALSE;
}

NTSTATUS RegisterWmi(PortExtension* port) {
  // Cleared first so that the optional callbacks not set here stay null, which the library takes
  // as unsupported. The context must be complete before registering, since WMI may then send
  // requests that DispatchSystemControl serves from it.
  port->WmiLibInfo = WMILIB_CONTEXT{};
  port->WmiLibInfo.GuidCount = kWmiGuidCount;
  port->WmiLibInfo.GuidList = kWmiGuidList;
  port->WmiLibInfo.QueryWmiRegInfo = QueryWmiRegInfo;
  port->WmiLibInfo.QueryWmiDataBlock = QueryWmiDataBlock;
  port->WmiLibInfo.SetWmiDataBlock = SetWmiDataBlock;
  port->WmiLibInfo.SetWmiDataItem = SetWmiDataItem;
  return IoWMIRegistrationControl(port->DeviceObject, WMIREG_ACTION_REGISTER);
}

void DeregisterWmi(PortExtension* port) {
  // Has to run before the device object is deleted, as WMI refers to it until then.
  IoWMIRegistrationControl(port->DeviceObject, WMIREG_ACTION_DEREGISTER);
}

}  // namespace vsplink
