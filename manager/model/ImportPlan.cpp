/*
 * Decides for each checked record whether it can join the working list, without changing the
 * list's ports. The COM table is refreshed first, then every record is compared with a private
 * copy of the ports that grows with each record accepted. That copy makes two records of one file
 * conflict with each other just as they would with existing ports.
 */
#include "manager/model/ImportPlan.h"

#include "manager/model/IpText.h"

namespace vsp::manager {
namespace {

std::string ComText(const _COMINFO& port) {
  return "COM" + std::to_string(port.comIndex + 1);
}

}  // namespace

std::string ServerPortText(const _COMINFO& port) {
  return FormatIp(port.ip, false) + ":" + std::to_string(PortFromField(port.dataPort)) + "/" +
         std::to_string(PortFromField(port.commandPort));
}

// Compares just the six options that have a key in the file, so ports that differ only in their
// secure settings count as equal here.
bool FileOptionsDiffer(const _COMINFO& a, const _COMINFO& b) {
  return a.txMode != b.txMode || a.fifo != b.fifo || a.fastFlush != b.fastFlush ||
         a.netTimeout != b.netTimeout || a.returnError != b.returnError ||
         a.sessionRecovery != b.sessionRecovery;
}

std::vector<ImportStep> PlanImport(TDsList& list, const std::vector<FileRecord>& records,
                                   std::optional<size_t> ignorePort) {
  list.RefreshComTable();
  list.MarkAssigned();
  // The ports a record is compared with: the list's, then the records planned before it.
  std::vector<_COMINFO> others;
  for (size_t i = 0; i < list.ports.size(); ++i) {
    // An empty `ignorePort` compares unequal to every index, so all ports are then copied.
    if (i != ignorePort) others.push_back(list.ports[i]);
  }
  // An in-use number that belongs to a loaded port is not held against the record here; whether it
  // is still wanted is left to the comparison with `others`.
  const auto systemUses = [&list](int index) {
    if (!list.IsComInUse(index)) return false;
    for (const _COMINFO& loaded : list.loadedPorts) {
      if (loaded.comIndex == index) return false;
    }
    return true;
  };
  // Asks `others` rather than the table's assigned marks, because `others` also knows the planned
  // records and leaves out `ignorePort`.
  const auto taken = [&](int index) {
    if (systemUses(index)) return true;
    for (const _COMINFO& p : others) {
      if (p.comIndex == index) return true;
    }
    return false;
  };

  std::vector<ImportStep> steps;
  for (const FileRecord& record : records) {
    ImportStep step;
    step.entry = record;
    _COMINFO& port = step.entry.record;
    std::string chosen;
    if (!record.comGiven) {
      int free = -1;
      for (int i = 0; i < list.MaxComCount() && free < 0; ++i) {
        if (!taken(i)) free = i;
      }
      // A port mapped exactly so already keeps its number.
      for (const _COMINFO& p : others) {
        // Without this, importing such a record again would pick a fresh number and then be
        // refused as mapped to another COM port.
        if (SameServerPort(p, port)) free = p.comIndex;
      }
      // The step keeps its default kind, Refused.
      if (free < 0) {
        step.text = ServerPortText(port) + ": no COM number is free";
        steps.push_back(std::move(step));
        continue;
      }
      port.comIndex = static_cast<uint16_t>(free);
      chosen = " (no COMNO given: " + ComText(port) + " is the first free COM number)";
    }
    const std::string mapping = ServerPortText(port) + " -> " + ComText(port);

    // These point into `others`, so they must not be used after the push_back below, which may
    // move its elements.
    const _COMINFO* sameServerPort = nullptr;
    const _COMINFO* sameCom = nullptr;
    for (const _COMINFO& p : others) {
      if (SameServerPort(p, port)) sameServerPort = &p;
      if (p.comIndex == port.comIndex) sameCom = &p;
    }
    // The address is tested before the COM number: if COM5 already has this address and the record
    // asks for COM6, the user is told to remove COM5, even when COM6 is taken as well.
    if (sameServerPort != nullptr && sameServerPort->comIndex == port.comIndex) {
      if (FileOptionsDiffer(*sameServerPort, port)) {
        step.text = ComText(port) + " is already mapped to " + ServerPortText(port) +
                    " with other options; change them with 'ombmap set " + ComText(port) +
                    " KEY=VALUE' or remove it first";
      } else {
        step.kind = ImportStep::Kind::AlreadyMapped;
        step.text = mapping + ": already mapped so; nothing to do";
      }
    } else if (sameServerPort != nullptr) {
      step.text = ServerPortText(port) + " is already mapped to " + ComText(*sameServerPort) +
                  "; remove " + ComText(*sameServerPort) + " first to map it to " + ComText(port);
    } else if (sameCom != nullptr) {
      step.text = ComText(port) + " is already mapped to " + ServerPortText(*sameCom) +
                  "; remove it first or pick another COM number";
    } else if (systemUses(port.comIndex)) {
      step.text =
          ComText(port) + " is in use by another port of the system; pick another COM number";
    } else {
      step.kind = ImportStep::Kind::Add;
      step.text = mapping + ": added" + chosen;
      // Only accepted records join the comparison; a refused one reserves neither its address nor
      // its number for those after it.
      others.push_back(port);
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace vsp::manager
