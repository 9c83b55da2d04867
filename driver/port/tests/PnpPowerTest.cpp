// Plug and Play and power requests to a started COM5 whose device server is devsim: queries
// refused while the port is open, stop and restart with the port usable again, surprise removal,
// power-down and power-up of an open port, wake, and system power states.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "driver/platform/po.h"
#include "driver/platform/rootbus.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Power.h"
#include "driver/port/tests/OpenPortFixture.h"
#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {
namespace {

constexpr ULONG kWorkersPerPort = 5;

POWER_STATE Device(DEVICE_POWER_STATE state) {
  POWER_STATE power;
  power.DeviceState = state;
  return power;
}
POWER_STATE System(SYSTEM_POWER_STATE state) {
  POWER_STATE power;
  power.SystemState = state;
  return power;
}

class PnpPowerTest : public OpenPortTest {
 protected:
  PDEVICE_OBJECT pdo() const { return pdos_.front(); }
  PDEVICE_OBJECT device() const { return port_->DeviceObject; }

  NTSTATUS Pnp(UCHAR minor) { return IoSendPnpRequest(pdo(), minor); }
  NTSTATUS Power(UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    return PoSendPowerRequestAndWait(pdo(), minor, type, state);
  }
  NTSTATUS SetDevicePower(DEVICE_POWER_STATE state) {
    return Power(IRP_MN_SET_POWER, DevicePowerState, Device(state));
  }

  ULONG PowerState() const { return std::atomic_ref<ULONG>(port_->DevicePowerState).load(); }
  LONG IrpCount() const { return ReadAcquire(&port_->PendingIrpCount); }
  // Every request released: a worker releases a request just after completing it.
  bool Idle() {
    return Eventually([&] { return IrpCount() == 1; }, 5000);
  }
  bool WakeArmed() {
    return UnderCancelLock([&] { return port_->PendingWakeIrp != nullptr; });
  }

  Request Read(ULONG length, PFILE_OBJECT file) {
    return Request(IoIssueRead(device(), file, length));
  }
  Request Write(const Bytes& bytes) {
    return Request(IoIssueWrite(device(), file_, bytes.data(), static_cast<ULONG>(bytes.size())));
  }
  // Bytes written come back from devsim's echo.
  void ExpectEcho(const Bytes& bytes) {
    Request read = Read(static_cast<ULONG>(bytes.size()), file_);
    Request write = Write(bytes);
    ASSERT_TRUE(write.Wait());
    EXPECT_EQ(write.Status(), STATUS_SUCCESS);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.Status(), STATUS_SUCCESS);
    EXPECT_EQ(read.Output(), bytes);
  }
  // Reads end this long after they are taken up when no byte comes.
  void SetReadTimeout(ULONG milliseconds) {
    KIRQL irql;
    KeAcquireSpinLock(&port_->ControlLock, &irql);
    port_->Timeouts = SERIAL_TIMEOUTS{0, 0, milliseconds, 0, 0};
    KeReleaseSpinLock(&port_->ControlLock, irql);
  }

  // Opcodes devsim has received since its last clear, without keep-alive queries.
  std::vector<int> Opcodes() {
    std::vector<int> opcodes;
    for (int opcode : devsim_->Opcodes(1)) {
      if (opcode != 19) opcodes.push_back(opcode);
    }
    return opcodes;
  }
};

// Each query for a stop or removal is refused while a handle is open, succeeds once it is
// closed, and its cancellation leaves a port that opens and carries data again.
TEST_F(PnpPowerTest, QueriesAreRefusedWhileOpenAndCancelledQueriesLeaveAUsablePort) {
  RunDevsim({});
  Boot();
  const struct {
    UCHAR query;
    UCHAR cancel;
    ULONG pending;
  } cases[] = {
      {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, PNP_STATE_REMOVE_PENDING},
      {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, PNP_STATE_STOP_PENDING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "query " << int(c.query));
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    EXPECT_EQ(Pnp(c.query), STATUS_DEVICE_BUSY);
    EXPECT_EQ(port_->PnpState, PNP_STATE_STARTED);
    ExpectEcho(Pattern(100, 1));
    EXPECT_EQ(Close(), STATUS_SUCCESS);

    EXPECT_EQ(Pnp(c.query), STATUS_SUCCESS);
    EXPECT_EQ(port_->PnpState, c.pending);
    EXPECT_NE(Open(), STATUS_SUCCESS);
    EXPECT_EQ(Pnp(c.cancel), STATUS_SUCCESS);
    EXPECT_EQ(port_->PnpState, PNP_STATE_STARTED);
    EXPECT_EQ(port_->PnpAcceptFlags, 0u);

    ASSERT_EQ(Open(), STATUS_SUCCESS);
    ExpectEcho(Pattern(100, 2));
    EXPECT_EQ(Close(), STATUS_SUCCESS);
    EXPECT_TRUE(Idle());
  }
}

// A removal query called off on a stopped port leaves it stopped: it has no workers to serve
// an open with.
TEST_F(PnpPowerTest, CancelledRemoveQueryGivesBackTheStateBeforeIt) {
  RunDevsim({});
  Boot();
  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(Pnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(port_->PnpState, PNP_STATE_REMOVE_PENDING);
  EXPECT_EQ(Pnp(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(port_->PnpState, PNP_STATE_STOPPED);
  EXPECT_EQ(Open(), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(Start(pdo()), STATUS_SUCCESS);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

TEST_F(PnpPowerTest, StopThenStartLeavesThePortCarryingDataAgain) {
  RunDevsim({});
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ExpectEcho(Pattern(500, 3));
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  const ULONG running = PsRunningSystemThreads();

  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(port_->PnpState, PNP_STATE_STOPPED);
  EXPECT_EQ(SystemThreads(running - kWorkersPerPort), running - kWorkersPerPort);
  EXPECT_EQ(Open(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(Idle());

  // A restart that cannot create every worker fails and leaves the port stopped, with none.
  PsFailNthThreadCreation(3);
  EXPECT_EQ(Start(pdo()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(port_->PnpState, PNP_STATE_STOPPED);
  EXPECT_EQ(SystemThreads(running - kWorkersPerPort), running - kWorkersPerPort);

  ASSERT_EQ(Start(pdo()), STATUS_SUCCESS);
  EXPECT_EQ(port_->PnpState, PNP_STATE_STARTED);
  EXPECT_EQ(SystemThreads(running), running);
  std::u16string target;
  EXPECT_TRUE(IoQuerySymbolicLink(kCom5, &target));
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ExpectEcho(Pattern(3000, 4));
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  ExpectClosed();

  // The restarted workers are stopped by the removal like the first ones.
  EXPECT_EQ(Remove(pdo()), STATUS_SUCCESS);
  EXPECT_EQ(SystemThreads(running - kWorkersPerPort), running - kWorkersPerPort);
  EXPECT_EQ(PortBlocks(), 0u);
}

// Requests held while the stop was pending, and requests that reached the stopped port, are
// served by the restarted workers.
TEST_F(PnpPowerTest, RequestsHeldByTheStopOrQueuedWhileStoppedAreServedAfterTheRestart) {
  RunDevsim({});
  Boot();
  SetReadTimeout(200);
  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  Request held = Read(10, nullptr);
  EXPECT_EQ(held.Dispatched(), STATUS_PENDING);
  EXPECT_EQ(IrpCount(), 2);
  // The stop does not wait for the request it holds.
  ASSERT_EQ(Pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  Request queued = Read(10, nullptr);
  // Their 200 ms timeout must not run while the port is stopped: only time shows that.
  EXPECT_TRUE(held.StaysPending(300));
  EXPECT_TRUE(queued.Pending());

  ASSERT_EQ(Start(pdo()), STATUS_SUCCESS);
  ASSERT_TRUE(held.Wait());
  ASSERT_TRUE(queued.Wait());
  EXPECT_EQ(held.Status(), STATUS_TIMEOUT);
  EXPECT_EQ(queued.Status(), STATUS_TIMEOUT);
  EXPECT_TRUE(Idle());
}

TEST_F(PnpPowerTest, SurpriseRemovalCancelsRefusesAndStillLetsTheHandleClose) {
  RunDevsim({});
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_TRUE(devsim_->WaitForPortState(1, "data-peer=127.0.0.1"));
  Request read = Read(10, file_);
  ASSERT_TRUE(Eventually([&] { return CurrentRead() != nullptr; }));
  ASSERT_TRUE(read.Pending());
  const ULONG running = PsRunningSystemThreads();

  ASSERT_EQ(Pnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.Status(), STATUS_CANCELLED);
  // The link and everything the port holds go at once; the session worker stays for the close.
  EXPECT_TRUE(devsim_->WaitForPortState(1, "data-peer=none"));
  EXPECT_TRUE(devsim_->WaitForPortState(1, "command-peer=none"));
  EXPECT_EQ(SystemThreads(running - kWorkersPerPort + 1), running - kWorkersPerPort + 1);
  std::u16string target;
  EXPECT_FALSE(IoQuerySymbolicLink(kCom5, &target));
  EXPECT_FALSE(IoWmiIsRegistered(device()));

  Request write = Write(Pattern(10));
  ASSERT_TRUE(write.Wait());
  EXPECT_EQ(write.Status(), STATUS_DELETE_PENDING);
  Request later = Read(10, file_);
  ASSERT_TRUE(later.Wait());
  EXPECT_EQ(later.Status(), STATUS_DELETE_PENDING);

  EXPECT_EQ(Close(), STATUS_SUCCESS);
  EXPECT_EQ(ReadAcquire(&port_->OpenCount), 0);
  EXPECT_TRUE(Idle());

  EXPECT_EQ(Remove(pdo()), STATUS_SUCCESS);
  EXPECT_EQ(PortOn(pdo()), nullptr);
  EXPECT_EQ(SystemThreads(running - kWorkersPerPort), running - kWorkersPerPort);
  EXPECT_EQ(PortBlocks(), 0u);
}

// Power-down to D2 with the port open: the link goes, the port counts as D3; at D0 the link
// comes back with the port's setup but without the XON/XOFF characters.
TEST_F(PnpPowerTest, PowerDownDisconnectsAnOpenPortAndD0ReconnectsIt) {
  RunDevsim({});
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ExpectEcho(Pattern(200, 5));
  devsim_->Ok("clear 1");

  ULONG started = PoStartNextPowerIrpCount();
  ASSERT_EQ(SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);
  EXPECT_EQ(PoStartNextPowerIrpCount() - started, 2u);  // the port's and the bus's
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD3));
  EXPECT_EQ(PoGetRecordedPowerState(device(), DevicePowerState).DeviceState, PowerDeviceD2);
  EXPECT_TRUE(devsim_->WaitForPortState(1, "data-peer=none"));
  EXPECT_TRUE(devsim_->WaitForPortState(1, "command-peer=none"));
  EXPECT_EQ(port_->PortOpen, 1);
  EXPECT_EQ(port_->ClosedByPowerDown, 1);
  // The monitor leaves a powered-down port alone; it looks every second, so only time shows it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(devsim_->WaitForPortState(1, "data-peer=none"));

  started = PoStartNextPowerIrpCount();
  ASSERT_EQ(SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(PoStartNextPowerIrpCount() - started, 2u);
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD0));
  EXPECT_EQ(port_->ClosedByPowerDown, 0);
  EXPECT_TRUE(devsim_->WaitForPortState(1, "data-peer=127.0.0.1"));
  ASSERT_TRUE(Eventually([&] { return Opcodes().size() >= 3; }));
  EXPECT_EQ(Opcodes(), (std::vector<int>{44, 48, 20}));
  EXPECT_EQ(devsim_->LoggedFrames(1).back(), "14 01 02");
  ExpectEcho(Pattern(200, 6));
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  ExpectClosed();
}

// With a wake armed, a device state deeper than DeviceWake is refused; the wake brings the port
// back to D0 and gives back everything it held.
TEST_F(PnpPowerTest, ArmedWakeRefusesDeepQueriesUntilTheWakeComes) {
  RunDevsim({});
  Boot();
  DEVICE_CAPABILITIES capabilities{};
  ASSERT_EQ(IoQueryDeviceCapabilities(pdo(), &capabilities), STATUS_SUCCESS);
  capabilities.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
  capabilities.SystemWake = PowerSystemSleeping3;
  capabilities.DeviceWake = PowerDeviceD2;
  IoRootDeviceSetCapabilities(pdo(), capabilities);
  ASSERT_EQ(IoQueryDeviceCapabilities(pdo(), &capabilities), STATUS_SUCCESS);
  EXPECT_EQ(port_->SystemWake, static_cast<ULONG>(PowerSystemSleeping3));
  EXPECT_EQ(port_->DeviceWake, static_cast<ULONG>(PowerDeviceD2));
  const ULONG expectedMap[7] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD1, PowerDeviceD3,
                                PowerDeviceD3,          PowerDeviceD3, PowerDeviceD3};
  for (int s = 0; s < 7; ++s) EXPECT_EQ(port_->DeviceStateMap[s], expectedMap[s]) << s;

  port_->WaitWakeEnabled = 1;
  ASSERT_EQ(SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);
  ASSERT_TRUE(WakeArmed());
  EXPECT_EQ(IrpCount(), 2);  // the armed wake's own count
  port_->WaitWakeEnabled = 0;
  EXPECT_EQ(ArmWaitWake(port_), STATUS_INVALID_DEVICE_STATE);

  const struct {
    POWER_STATE_TYPE type;
    POWER_STATE state;
    NTSTATUS status;
  } queries[] = {
      {DevicePowerState, Device(PowerDeviceD3), STATUS_INVALID_DEVICE_STATE},
      {DevicePowerState, Device(PowerDeviceD2), STATUS_SUCCESS},
      {DevicePowerState, Device(PowerDeviceD1), STATUS_SUCCESS},
      {SystemPowerState, System(PowerSystemHibernate), STATUS_SUCCESS},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(::testing::Message() << q.type << "/" << q.state.DeviceState);
    const ULONG started = PoStartNextPowerIrpCount();
    EXPECT_EQ(Power(IRP_MN_QUERY_POWER, q.type, q.state), q.status);
    // A refusal leaves at the port, anything else passes the bus too.
    EXPECT_EQ(PoStartNextPowerIrpCount() - started, q.status == STATUS_SUCCESS ? 2u : 1u);
  }

  ASSERT_TRUE(IoRootDeviceSignalWake(pdo(), STATUS_SUCCESS));
  EXPECT_FALSE(WakeArmed());
  EXPECT_EQ(PowerState(), static_cast<ULONG>(PowerDeviceD0));
  EXPECT_TRUE(Idle());
  EXPECT_EQ(Power(IRP_MN_QUERY_POWER, DevicePowerState, Device(PowerDeviceD3)), STATUS_SUCCESS);
  EXPECT_EQ(PortBlocks(), closedBlocks_);
}

TEST_F(PnpPowerTest, WaitWakeIsArmedOnlyWhenTheDeviceCanWake) {
  RunDevsim({});
  Boot();
  const struct {
    ULONG systemWake;
    ULONG deviceWake;
    bool busWakes;  // the bus's capabilities allow waking
    NTSTATUS status;
    bool armed;
  } cases[] = {
      {PowerSystemWorking, PowerDeviceD2, true, STATUS_INVALID_DEVICE_STATE, false},
      {PowerSystemSleeping1, PowerDeviceUnspecified, true, STATUS_INVALID_DEVICE_STATE, false},
      {PowerSystemSleeping3, PowerDeviceD3, true, STATUS_PENDING, true},
      // The bus refuses the request before it is handed back: nothing must be kept of it.
      {PowerSystemSleeping3, PowerDeviceD3, false, STATUS_PENDING, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.systemWake << "/" << c.deviceWake << "/" << c.busWakes);
    DEVICE_CAPABILITIES capabilities{};
    ASSERT_EQ(IoQueryDeviceCapabilities(pdo(), &capabilities), STATUS_SUCCESS);
    capabilities.SystemWake = c.busWakes ? PowerSystemSleeping3 : PowerSystemUnspecified;
    capabilities.DeviceWake = c.busWakes ? PowerDeviceD3 : PowerDeviceUnspecified;
    IoRootDeviceSetCapabilities(pdo(), capabilities);
    port_->SystemWake = c.systemWake;
    port_->DeviceWake = c.deviceWake;

    EXPECT_EQ(ArmWaitWake(port_), c.status);
    EXPECT_EQ(WakeArmed(), c.armed);
    EXPECT_EQ(IrpCount(), c.armed ? 2 : 1);
    if (c.armed) {
      // A stop does not wait for an armed wake: it cancels it.
      ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
      ASSERT_EQ(Pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
      EXPECT_FALSE(WakeArmed());
      EXPECT_TRUE(Idle());
      ASSERT_EQ(Start(pdo()), STATUS_SUCCESS);
    }
    EXPECT_EQ(PortBlocks(), closedBlocks_);
  }
}

TEST_F(PnpPowerTest, SystemPowerStatesBecomeDeviceRequests) {
  RunDevsim({});
  Boot();
  const struct {
    DEVICE_POWER_STATE before;
    ULONG system;
    UCHAR ownsPolicy;
    UCHAR wakeEnabled;
    ULONG deviceWake;
    bool deviceRequest;
    DEVICE_POWER_STATE after;
  } cases[] = {
      {PowerDeviceD0, PowerSystemWorking, 1, 0, 0, true, PowerDeviceD0},
      {PowerDeviceD0, PowerSystemSleeping1, 1, 0, 0, true, PowerDeviceD3},
      {PowerDeviceD0, PowerSystemSleeping3, 1, 0, 0, true, PowerDeviceD3},
      {PowerDeviceD0, PowerSystemHibernate, 1, 0, 0, true, PowerDeviceD3},
      {PowerDeviceD0, PowerSystemShutdown, 1, 0, 0, true, PowerDeviceD3},
      {PowerDeviceD0, PowerSystemMaximum, 1, 0, 0, true, PowerDeviceD3},
      {PowerDeviceD3, PowerSystemWorking, 1, 0, 0, true, PowerDeviceD0},
      // No device state to go to, or no state at all.
      {PowerDeviceD0, PowerSystemUnspecified, 1, 0, 0, false, PowerDeviceD0},
      {PowerDeviceD0, 8, 1, 0, 0, false, PowerDeviceD0},
      // Not the power policy owner.
      {PowerDeviceD0, PowerSystemSleeping3, 0, 0, 0, false, PowerDeviceD0},
      // A wake that needs more power than D3 keeps the device where it is, unless the new
      // state gives more power.
      {PowerDeviceD0, PowerSystemSleeping3, 1, 1, PowerDeviceD2, false, PowerDeviceD0},
      {PowerDeviceD0, PowerSystemSleeping3, 1, 1, PowerDeviceD3, true, PowerDeviceD3},
      {PowerDeviceD3, PowerSystemWorking, 1, 1, PowerDeviceD2, true, PowerDeviceD0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "D" << c.before - 1 << ", system " << c.system << ", policy "
                 << int(c.ownsPolicy) << ", wake " << int(c.wakeEnabled) << "/" << c.deviceWake);
    port_->OwnsPowerPolicy = 1;
    port_->WaitWakeEnabled = 0;
    if (PowerState() != static_cast<ULONG>(c.before)) {
      ASSERT_EQ(SetDevicePower(c.before), STATUS_SUCCESS);
    }
    PoSetPowerState(device(), SystemPowerState, System(PowerSystemWorking));
    port_->OwnsPowerPolicy = c.ownsPolicy;
    port_->WaitWakeEnabled = c.wakeEnabled;
    port_->DeviceWake = c.deviceWake;

    const ULONG started = PoStartNextPowerIrpCount();
    POWER_STATE state;  // any number, as a request may carry it
    std::memcpy(&state, &c.system, sizeof state);
    EXPECT_EQ(Power(IRP_MN_SET_POWER, SystemPowerState, state), STATUS_SUCCESS);
    // Two for the system request (port and bus), two more for a device request.
    EXPECT_EQ(PoStartNextPowerIrpCount() - started, c.deviceRequest ? 4u : 2u);
    EXPECT_EQ(PowerState(), static_cast<ULONG>(c.after));
    const bool recorded = c.ownsPolicy == 1 && c.system <= POWER_SYSTEM_MAXIMUM;
    const POWER_STATE now = PoGetRecordedPowerState(device(), SystemPowerState);
    ULONG nowValue;
    std::memcpy(&nowValue, &now, sizeof nowValue);
    EXPECT_EQ(nowValue, recorded ? c.system : ULONG{PowerSystemWorking});
  }
  // A device state outside the known ones is passed down and changes nothing.
  const ULONG before = PowerState();
  const ULONG unknown = 9;
  POWER_STATE state;
  std::memcpy(&state, &unknown, sizeof state);
  EXPECT_EQ(Power(IRP_MN_SET_POWER, DevicePowerState, state), STATUS_SUCCESS);
  EXPECT_EQ(PowerState(), before);
  EXPECT_FALSE(WakeArmed());
  EXPECT_TRUE(Idle());
}

}  // namespace
}  // namespace vsplink::testing
