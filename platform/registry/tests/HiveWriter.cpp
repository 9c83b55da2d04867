// Test helper: one process writing to and reading from a shared hive.
//   hive_writer ROOT NAME COUNT
// Makes COUNT keys Stress\NAME\Item<i>, each in a transaction that also increments the shared
// counter Stress value "Count", and reads the other writers' keys in between. Exit 0 when
// every call succeeded and everything read was consistent.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry/Hive.h"

using namespace vsp::registry;

namespace {

int Fail(const std::string& what, Status status) {
  std::fprintf(stderr, "hive_writer: %s: %s\n", what.c_str(), StatusText(status));
  return 1;
}

uint32_t Dword(const Value& value) {
  uint32_t n = 0;
  for (size_t i = 0; i < 4 && i < value.data.size(); ++i) n |= uint32_t{value.data[i]} << (8 * i);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hive_writer ROOT NAME COUNT\n");
    return 2;
  }
  const std::string name = argv[2];
  const int count = std::atoi(argv[3]);
  std::string error;
  auto hive = Hive::Open(argv[1], &error);
  if (!hive) {
    std::fprintf(stderr, "hive_writer: %s\n", error.c_str());
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    {
      Hive::Transaction transaction(*hive);
      if (transaction.Begun() != Status::Ok) return Fail("begin", transaction.Begun());
      KeyId stress = 0, item = 0;
      Status s = hive->CreateKey(kMachineKey, "Stress", false, &stress);
      if (s != Status::Ok) return Fail("create Stress", s);
      Value counter;
      s = hive->QueryValue(stress, "Count", &counter);
      if (s != Status::Ok && s != Status::NotFound) return Fail("query Count", s);
      const uint32_t next = (s == Status::Ok ? Dword(counter) : 0) + 1;
      s = hive->SetValue(stress, "Count", ValueType::Dword, DwordData(next));
      if (s != Status::Ok) return Fail("set Count", s);
      const std::string path = name + "\\Item" + std::to_string(i);
      s = hive->CreateKey(stress, path, false, &item);
      if (s != Status::Ok) return Fail("create " + path, s);
      s = hive->SetValue(item, "Index", ValueType::Dword, DwordData(i));
      if (s != Status::Ok) return Fail("set Index", s);
      s = hive->SetValue(item, "Writer", ValueType::Sz, SzData(name));
      if (s != Status::Ok) return Fail("set Writer", s);
      s = transaction.Commit();
      if (s != Status::Ok) return Fail("commit", s);
    }
    // Every other writer's first item, when there, is complete.
    KeyId stress = 0;
    Status s = hive->OpenKey(kMachineKey, "Stress", &stress);
    if (s != Status::Ok) return Fail("open Stress", s);
    std::string writer;
    for (uint32_t w = 0; (s = hive->EnumKey(stress, w, &writer)) == Status::Ok; ++w) {
      KeyId first = 0;
      s = hive->OpenKey(stress, writer + "\\Item0", &first);
      if (s == Status::NotFound) continue;
      if (s != Status::Ok) return Fail("open " + writer, s);
      Value index, who;
      if ((s = hive->QueryValue(first, "Index", &index)) != Status::Ok) return Fail("Index", s);
      if ((s = hive->QueryValue(first, "Writer", &who)) != Status::Ok) return Fail("Writer", s);
      if (Dword(index) != 0 || SzText(who.data) != writer) {
        std::fprintf(stderr, "hive_writer: inconsistent item of %s\n", writer.c_str());
        return 1;
      }
    }
    if (s != Status::NoMoreItems) return Fail("enumerate", s);
  }
  return 0;
}
