/*
 * Walks a key tree with an explicit stack, visiting a key before it lists and opens the sub-keys,
 * so `visit` acts on a key first.
 */
#include "tools/vspreg/TreeWalk.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace vsp::vspreg {

using registry::KeyId;
using registry::Status;

Status WalkTree(registry::Hive& hive, KeyId top, const std::function<Status(KeyId)>& visit) {
  std::vector<KeyId> pending = {top};
  std::unordered_set<KeyId> seen;  // a damaged hive must not send the walk round in circles
  while (!pending.empty()) {
    const KeyId key = pending.back();
    pending.pop_back();
    // An id met a second time means that the tree loops or shares a key.
    if (!seen.insert(key).second) return Status::Corrupt;
    if (const Status s = visit(key); s != Status::Ok) return s;
    std::vector<KeyId> children;
    std::string name;
    Status s = Status::Ok;
    for (uint32_t i = 0; (s = hive.EnumKey(key, i, &name)) == Status::Ok; ++i) {
      KeyId child = 0;
      const Status opened = hive.OpenKey(key, name, &child);
      if (opened == Status::Ok)
        children.push_back(child);
      else if (opened != Status::NotFound)
        return opened;
    }
    // NotFound here ends the listing for this key only; the walk goes on.
    if (s != Status::NoMoreItems && s != Status::NotFound) return s;
    // Pushed in reverse, so that the first sub-key is popped first and its own sub-keys come
    // before its siblings.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return Status::Ok;
}

}  // namespace vsp::vspreg
