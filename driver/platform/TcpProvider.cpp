// The TCP provider as a whole: its device, its lifetime, the set of endpoints, sockets and test
// hooks.
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include "driver/platform/Internal.h"
#include "driver/platform/TcpInternal.h"
#include "driver/platform/ob.h"

namespace vsp::kernel::tcp {

// Built on first use and shared by the event thread and all callers; the language makes that first
// construction thread-safe.
Provider& TheProvider() {
  static Provider provider;
  return provider;
}

POBJECT_TYPE EndpointType() {
  static POBJECT_TYPE type = ObCreateObjectType("TcpEndpoint");
  return type;
}

Endpoint* ReferenceEndpoint(HANDLE handle) {
  PVOID object = nullptr;
  if (!NT_SUCCESS(
          ObReferenceObjectByHandle(handle, 0, EndpointType(), KernelMode, &object, nullptr))) {
    return nullptr;
  }
  return static_cast<Endpoint*>(object);
}

void CheckCallerLevel(const char* caller) {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    BugCheck(
        "%s: called at DISPATCH_LEVEL (a spin lock held, a DPC or a TCP event handler); it "
        "may block",
        caller);
  }
}

// The countdown moves only while armed. Set to 3, it goes to 2 and 1 with no fault, then reaches 0
// and fires once; 0 stays disarmed.
bool InjectFault(TCP_FAULT_POINT point) {
  Provider& p = TheProvider();
  std::lock_guard lock(p.mutex);
  ULONG& countdown = p.faultCountdown[point];
  return countdown != 0 && --countdown == 0;
}

bool ProviderRunning() {
  Provider& p = TheProvider();
  std::lock_guard lock(p.mutex);
  return p.running;
}

bool IsProviderDevice(PDEVICE_OBJECT device) {
  Provider& p = TheProvider();
  std::lock_guard lock(p.mutex);
  // A removed device leaves `p.device` null, so the null test keeps a null argument from matching
  // it.
  return p.running && device != nullptr && device == p.device;
}

// The running check and the insert share one lock hold, so an endpoint is either refused or in the
// set when ProviderStop walks it.
bool AddEndpoint(Endpoint* endpoint) {
  Provider& p = TheProvider();
  std::lock_guard lock(p.mutex);
  if (!p.running) return false;
  p.endpoints.insert(endpoint);
  return true;
}

int OpenSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd >= 0) TheProvider().sockets.fetch_add(1);
  return fd;
}

// Takes only descriptors from OpenSocket, once each: the count is unsigned and would wrap below
// zero.
void CloseSocket(int fd) {
  close(fd);
  TheProvider().sockets.fetch_sub(1);
}

NTSTATUS ProviderStart() {
  Provider& p = TheProvider();
  {
    std::lock_guard lock(p.mutex);
    if (p.running) return STATUS_DEVICE_BUSY;
    // Faults armed before a start do not carry over into it.
    for (ULONG& countdown : p.faultCountdown) countdown = 0;
  }
  PDRIVER_OBJECT driver = IoCreateDriverObject(u"\\Driver\\Tcp", u"Tcp");
  if (driver == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  UNICODE_STRING name = RTL_CONSTANT_STRING(TCP_DEVICE_NAME);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_NETWORK, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) {
    IoDeleteDriverObject(driver);
    return status;
  }
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    std::lock_guard lock(p.mutex);
    p.driver = driver;
    p.device = device;
    p.running = true;
  }
  // ProviderStop also undoes a half-made start: EventThreadStop closes whichever descriptors exist
  // and joins only a thread that was launched.
  if (!EventThreadStart()) {
    // Without its event thread there is no provider: the device stays absent.
    ProviderStop();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void ProviderStop() {
  Provider& p = TheProvider();
  std::vector<Endpoint*> endpoints;
  {
    std::lock_guard lock(p.mutex);
    if (!p.running && p.driver == nullptr) return;
    p.running = false;  // no new endpoint, association or registration from here on
    for (Endpoint* endpoint : p.endpoints) {
      // An endpoint whose last reference is going (its delete procedure waits for this lock)
      // cannot be referenced any more; it has nothing left to stop.
      if (NT_SUCCESS(ObReferenceObjectByPointer(endpoint, 0, EndpointType(), KernelMode))) {
        // The references outlive the provider lock, which must be released before any endpoint
        // mutex is taken.
        endpoints.push_back(endpoint);
      }
    }
  }
  // Every connection is reset and every blocked call woken; the endpoints stay until their
  // handles are closed, but can do nothing more.
  for (Endpoint* endpoint : endpoints) {
    {
      std::unique_lock lock(endpoint->mutex);
      if (endpoint->state != State::Closed) {
        EndConnection(*endpoint, lock, State::Idle, true);
        endpoint->associated = false;
      }
      DropSocket(*endpoint, false);
    }
    // This may be the last reference, and deletion then takes the provider mutex and destroys the
    // endpoint's own, so neither may be held here.
    ObDereferenceObject(endpoint);
  }
  // Comes after the loop because EndConnection may wait for a handler that the event thread has to
  // finish. The provider mutex is free, since that thread needs it before it can exit.
  EventThreadStop();
  PDEVICE_OBJECT device;
  PDRIVER_OBJECT driver;
  {
    std::lock_guard lock(p.mutex);
    // Null if TcpRemoveProviderDevice took it first; swapping the pointer under the lock lets only
    // one of the two delete the device.
    device = p.device;
    driver = p.driver;
    p.device = nullptr;
    p.driver = nullptr;
  }
  if (device != nullptr) IoDeleteDevice(device);
  if (driver != nullptr) IoDeleteDriverObject(driver);
}

}  // namespace vsp::kernel::tcp

using vsp::kernel::tcp::TheProvider;

// The provider keeps running: existing endpoints work on, while TcpCreateEndpoint finds no
// matching device and returns STATUS_NO_SUCH_DEVICE.
void TcpRemoveProviderDevice() {
  auto& p = TheProvider();
  PDEVICE_OBJECT device;
  {
    std::lock_guard lock(p.mutex);
    device = p.device;
    p.device = nullptr;
  }
  if (device != nullptr) IoDeleteDevice(device);
}

// Replaces any countdown already set for the point: 1 fails the next request, 0 disarms it.
void TcpFailNthRequest(TCP_FAULT_POINT point, ULONG n) {
  if (point < 0 || point >= TcpFaultPointCount) {
    vsp::kernel::BugCheck("TcpFailNthRequest: %d is not a fault point", static_cast<int>(point));
  }
  auto& p = TheProvider();
  std::lock_guard lock(p.mutex);
  p.faultCountdown[point] = n;
}

ULONG TcpOpenSocketCount() {
  return TheProvider().sockets.load();
}

// Counts closed endpoints too while a reference keeps them alive; ForgetEndpoint removes them on
// deletion.
ULONG TcpEndpointCount() {
  auto& p = TheProvider();
  std::lock_guard lock(p.mutex);
  return static_cast<ULONG>(p.endpoints.size());
}
