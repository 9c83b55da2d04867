// TDsList: the manager's model. The ports as last loaded from the store (`loadedPorts`), the
// working copy the user edits (`ports`) with one display row each, the table of COM numbers
// taken, and the driver-wide secure TCP port. Nothing reaches the system until Apply, which
// turns the difference between the two lists into per-port steps (CompareAndApply).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "manager/model/ComInfo.h"
#include "manager/model/WindowsGeneration.h"
#include "platform/registry/Hive.h"

namespace vsp::manager {

// One row of the list the main window shows: one per port of `ports`, in that order.
struct _SVRPORTLIST {
  uint32_t row = 0;        // number of rows that existed when this one was made
  uint32_t portIndex = 0;  // its record in `ports`
  uint32_t subPort = 0;    // always 0
  uint8_t removed = 0;     // copies of the port's change flags
  uint8_t current = 0;
  uint8_t modified = 0;
  uint8_t added = 0;
};

// ComTable bits, one byte per COM index.
inline constexpr uint8_t ComInUse = 0x01;     // the system has this COM number already
inline constexpr uint8_t ComAssigned = 0x02;  // a record of `ports` uses it
inline constexpr size_t kComTableSize = 256;

// Keys of the in-use COM numbers, relative to the machine key.
inline constexpr std::string_view kSerialCommKeyPath = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
inline constexpr std::string_view kComNameArbiterKeyPath =
    "SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";

// The per-port steps of an apply, by Windows family (see manager/apply).
class PortApplier {
 public:
  virtual ~PortApplier() = default;
  virtual bool RemovePort(const _COMINFO& loaded) = 0;
  // `reuseNumber`: device number of the port's old device, or -1.
  virtual bool AddPort(const _COMINFO& working, int reuseNumber) = 0;
  virtual void UpdatePort(const _COMINFO& loaded, const _COMINFO& working) = 0;
  // A loaded port that is still wanted as it is: finishes its set-up when an earlier apply was
  // cut short before the system took it. False when that fails; `done` tells whether there
  // was anything to finish.
  virtual bool CompletePort(const _COMINFO& loaded, bool* done) {
    (void)loaded;
    *done = false;
    return true;
  }
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void SetProgress(int percent) = 0;
};

class TDsList {
 public:
  // `hive` (may be null: the COM table then cannot be refreshed) is read for the COM numbers
  // in use.
  TDsList(WindowsGeneration generation, registry::Hive* hive);

  WindowsGeneration generation() const { return generation_; }
  int MaxComCount() const { return manager::MaxComCount(generation_); }

  uint32_t secureTcpPort = 40001;
  // The main thread and the apply worker (TAddComThread) both use the lists, but in turns,
  // never at once: while the worker runs, the main thread only waits in the modal progress
  // window and runs the calls the worker hands it (ProgressWindow::Synchronize, which the
  // worker waits on). Starting the worker, each hand-over and the worker's end order every
  // access, so the lists take no lock.
  std::vector<_SVRPORTLIST> rows;
  std::vector<_COMINFO> ports;
  std::vector<_COMINFO> loadedPorts;
  std::array<uint8_t, kComTableSize> comTable{};

  // Replaces both lists with `records` as read by the store (each marked current).
  void LoadFromStore(std::span<const _COMINFO> records);
  void ClearLists();

  // Whether a record of `ports` has this address (network order) and ports (plain numbers).
  bool FindServerPort(uint32_t ip, uint16_t dataPort, uint16_t commandPort) const;
  // 0 added with the defaults and the first free COM number; 1 refused (already there).
  int AddServerPort(uint32_t ip, uint16_t dataPort, uint16_t commandPort);
  // Appends a record prepared by import, always. 0; 1 when a port has the same address and
  // ports; 3 when a port has the same COM number or the system uses it (3 wins).
  int AddImportedPort(const _COMINFO& record);

  void MarkRemoved(size_t row);
  // Deletes the removed records and rebuilds rows and assigned marks.
  void PurgeRemoved();
  void MarkModified(size_t port, size_t row);

  // Rebuilds the in-use marks from the device map and the COM Name Arbiter's database; the
  // assigned marks are gone afterwards until MarkAssigned. When the device map cannot be
  // opened the table is left as it was.
  registry::Status RefreshComTable();
  void MarkAssigned();
  void ClearAssigned();
  // The lowest COM index of the family (below MaxComCount) with neither mark; when there is
  // none, MaxComCount - 1, which may be taken.
  int FirstFreeCom() const;
  int NextFreeCom(int index) const;
  bool IsComInUse(int index) const;
  bool IsComAssigned(int index) const;

  // With `apply` false: 1 when `ports` differs from `loadedPorts`, else 0. With `apply` set,
  // runs the per-port steps: -1 failure, 0 nothing to do, 1 changes made. `progress` may be
  // null.
  int CompareAndApply(bool apply, PortApplier* applier, ProgressSink* progress);

 private:
  void AppendRow(size_t portIndex);
  void SyncRow(size_t row);

  WindowsGeneration generation_;
  registry::Hive* hive_;
};

}  // namespace vsp::manager
