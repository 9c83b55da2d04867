/*
 * Writes port mappings through a MappingStore into a temporary registry hive and a profile, then
 * checks them either through the store's own reads or by looking at the raw keys and values. The
 * two ways complement each other: reading back shows that nothing is lost, and the raw checks pin
 * down names, types and key layout. The stores of a test work on the fixture's one hive and
 * profile, so loops over Windows generations reset the fixture or use separate paths. COM numbers
 * are held one lower in comIndex: COM5 is index 4.
 */
#include "manager/model/Store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "manager/model/tests/ManagerFixture.h"

namespace vsp::manager {
namespace {

using registry::Status;
using registry::ValueType;
using testing::Ip;
using testing::Port;

constexpr WindowsGeneration kAllGenerations[] = {WindowsGeneration::Win9x, WindowsGeneration::NT4,
                                                 WindowsGeneration::NT5, WindowsGeneration::NT6};

// Every option away from its default, so that a lost value shows.
_COMINFO Unusual(const char* ip, int com) {
  _COMINFO r = Port(ip, 4001, 4002, com);
  r.txMode = 1;
  r.fifo = 1;
  r.fastFlush = 0;
  r.sessionRecovery = 0;
  r.returnError = 1;
  r.netTimeout = 12000;
  r.enableSecure = 1;
  r.keepSecureConn = 1;
  // In the profile these indexes become "115200,e,7,2 ,p": baud 16 is 115200, parity 2 is e, data
  // bits 2 is 7, stop bits 2 is 2 and flow 1 is p.
  r.baudIndex = 16;
  r.parityIndex = 2;
  r.dataBitsIndex = 2;
  r.stopBitsIndex = 2;
  r.flowIndex = 1;
  return r;
}

// Adds to the fixture the two ways in which tests put ports into the store, and one way to read
// them back.
class StoreTest : public testing::TempRootTest {
 protected:
  // The store is handed the hive and profile that exist at the moment of the call, so a test that
  // resets the fixture must make its store afterwards.
  MappingStore Store(WindowsGeneration g) { return MappingStore(g, *hive_, *profile_); }

  // A port device as the apply steps leave it on NT5/NT6.
  void MakeDevice(MappingStore& store, const std::string& instance, const std::string& hardwareId,
                  const _COMINFO& record) {
    // A device is spread over three places: the hardware ID on the instance key, the port values
    // in its "Device Parameters" subkey, and the line settings in the profile. Leaving one out is
    // how other tests build devices that must be skipped.
    const std::string path = std::string(kPortsEnumKeyPath) + "\\" + instance;
    const registry::KeyId key = Key(path);
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with an
    // incomplete device.
    ASSERT_EQ(
        hive_->SetValue(key, "HardwareID", ValueType::MultiSz, registry::MultiSzData({hardwareId})),
        Status::Ok);
    store.WritePortValues(Key(path + "\\Device Parameters"), record);
    store.WriteComEntry(record);
  }

  std::vector<_COMINFO> Read(MappingStore& store, size_t capacity = 256) {
    // ReadStore fills at most as many records as the vector holds and returns how many it used;
    // the resize cuts off the untouched rest.
    std::vector<_COMINFO> records(capacity);
    records.resize(store.ReadStore(records));
    return records;
  }
};

// Leaves out the two secure flags and the hardware ID, because their expected values depend on the
// Windows generation; the caller checks them itself. Ports are compared as port numbers, not as
// raw fields.
void ExpectSame(const _COMINFO& a, const _COMINFO& b, const std::string& where) {
  EXPECT_EQ(a.ip, b.ip) << where;
  EXPECT_EQ(PortFromField(a.dataPort), PortFromField(b.dataPort)) << where;
  EXPECT_EQ(PortFromField(a.commandPort), PortFromField(b.commandPort)) << where;
  EXPECT_EQ(a.comIndex, b.comIndex) << where;
  EXPECT_EQ(a.txMode, b.txMode) << where;
  EXPECT_EQ(a.fifo, b.fifo) << where;
  EXPECT_EQ(a.fastFlush, b.fastFlush) << where;
  EXPECT_EQ(a.sessionRecovery, b.sessionRecovery) << where;
  EXPECT_EQ(a.returnError, b.returnError) << where;
  EXPECT_EQ(a.netTimeout, b.netTimeout) << where;
  EXPECT_EQ(a.baudIndex, b.baudIndex) << where;
  EXPECT_EQ(a.parityIndex, b.parityIndex) << where;
  EXPECT_EQ(a.dataBitsIndex, b.dataBitsIndex) << where;
  EXPECT_EQ(a.stopBitsIndex, b.stopBitsIndex) << where;
  EXPECT_EQ(a.flowIndex, b.flowIndex) << where;
}

TEST_F(StoreTest, EveryFamilyReadsBackWhatWasWritten) {
  for (const WindowsGeneration g : kAllGenerations) {
    SCOPED_TRACE(GenerationName(g));
    // Resetting by hand gives each generation an empty hive and profile, so records of the
    // previous round cannot pass for new ones. The pairs stay balanced, as the framework's own
    // TearDown closes the last SetUp.
    TearDown();
    SetUp();
    MappingStore store = Store(g);
    // The first record shows that unusual options survive; the second has plain options and
    // COM256, which is held as index 255.
    const std::vector<_COMINFO> written = {Unusual("192.168.1.5", 5),
                                           Port("10.1.2.3", 950, 966, 256)};
    // NT5 and NT6 read ports from device keys, which the test has to build itself; on Win9x and
    // NT4 SaveAll creates what the store reads.
    if (IsPlugAndPlayGeneration(g)) {
      MakeDevice(store, "0000", "VSPLINKPort001", written[0]);
      MakeDevice(store, "0001", "VSPLINKPort002", written[1]);
    } else {
      ASSERT_TRUE(store.SaveAll(written, {}));
    }
    const std::vector<_COMINFO> read = Read(store);
    ASSERT_EQ(read.size(), 2u);
    // Win9x does not store the secure flags, so the 1 that was written comes back as 0 there.
    const bool secure = g != WindowsGeneration::Win9x;
    ExpectSame(read[0], written[0], "first");
    ExpectSame(read[1], written[1], "second");
    EXPECT_EQ(read[0].enableSecure, secure ? 1 : 0);
    EXPECT_EQ(read[0].keepSecureConn, secure ? 1 : 0);
    EXPECT_EQ(read[0].hardwareId, IsPlugAndPlayGeneration(g) ? "VSPLINKPort001" : "");
  }
}

TEST_F(StoreTest, PortValuesAreTheDriversNamesAndTypes) {
  // Both rounds share one hive and are kept apart by the generation name in the path; otherwise
  // the second enumeration would also list the first round's values.
  for (const WindowsGeneration g : {WindowsGeneration::Win9x, WindowsGeneration::NT6}) {
    MappingStore store = Store(g);
    const std::string path = std::string("Test\\") + GenerationName(g);
    store.WritePortValues(Key(path), Unusual("192.168.1.5", 7));
    const registry::KeyId key = Key(path);
    std::vector<std::string> names;
    registry::Value value;
    // Enumerates by index until the hive stops answering Ok, so an extra value shows up as well as
    // a missing one. The names are compared in order, which makes the order of writing part of the
    // check.
    for (uint32_t i = 0; hive_->EnumValue(key, i, &value) == Status::Ok; ++i) {
      names.push_back(value.name);
      EXPECT_EQ(value.type, value.name == "PortName" ? ValueType::Sz : ValueType::Dword)
          << value.name;
    }
    // Win9x has ten values. The NT families add PortName in the middle and the two secure flags at
    // the end.
    if (g == WindowsGeneration::Win9x) {
      EXPECT_EQ(names, (std::vector<std::string>{"IPAddress", "DataPort", "CommandPort", "COMNO",
                                                 "TransmissionMode", "FIFO", "FastFlush",
                                                 "SessionRecovery", "ReturnError", "NetTimeOut"}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"IPAddress", "DataPort", "CommandPort", "COMNO",
                                                 "TransmissionMode", "FIFO", "FastFlush",
                                                 "PortName", "SessionRecovery", "ReturnError",
                                                 "NetTimeOut", "EnableSecure", "KeepSecureConn"}));
      EXPECT_EQ(Sz(path, "PortName"), "COM7");
      ASSERT_EQ(hive_->QueryValue(key, "PortName", &value), Status::Ok);
      EXPECT_EQ(value.data.size(), 10u);  // "COM7" and its terminator in UTF-16
    }
    EXPECT_EQ(Dword(path, "IPAddress"), 0xC0A80105u);  // first octet most significant
    EXPECT_EQ(Dword(path, "DataPort"), 4001u);
    EXPECT_EQ(Dword(path, "COMNO"), 7u);
  }
}

TEST_F(StoreTest, PlugAndPlayDevicesThatAreNotPortsAreSkipped) {
  MappingStore store = Store(WindowsGeneration::NT5);
  const std::string ports(kPortsEnumKeyPath);
  MakeDevice(store, "0000", "VSPLINKPort001", Port("10.0.0.1", 1, 2, 3));
  // No COMNO: not a port, although it has an address.
  SetDword(ports + "\\0001\\Device Parameters", "IPAddress", 0x0A000001);
  SetDword(ports + "\\0001\\Device Parameters", "DataPort", 1);
  SetDword(ports + "\\0001\\Device Parameters", "CommandPort", 2);
  SetSz(ports + "\\0001", "HardwareID", "VSPLINKPort002");
  // No hardware ID.
  store.WritePortValues(Key(ports + "\\0002\\Device Parameters"), Port("10.0.0.3", 1, 2, 4));
  // An address stored in 8 bytes does not fit and reads as missing.
  store.WritePortValues(Key(ports + "\\0003\\Device Parameters"), Port("10.0.0.4", 1, 2, 5));
  // Replaces the valid address written just before, so the address is the only thing wrong with
  // this device.
  ASSERT_EQ(hive_->SetValue(Key(ports + "\\0003\\Device Parameters"), "IPAddress", ValueType::Qword,
                            registry::QwordData(7)),
            Status::Ok);
  SetSz(ports + "\\0003", "HardwareID", "VSPLINKPort004");
  // Only the required values, COMNO 0, a long hardware ID and a 2-byte FastFlush.
  const std::string minimal = ports + "\\0004\\Device Parameters";
  SetDword(minimal, "IPAddress", 0x0A000005);
  SetDword(minimal, "DataPort", 0x10001);  // only the low 16 bits are a port
  SetDword(minimal, "CommandPort", 2);
  // The COM index is one less than COMNO, and 0 wraps round to 255, so this port reads as COM256.
  SetDword(minimal, "COMNO", 0);
  // The bytes 01 00, low byte first, make 1, the FIFO value expected below.
  ASSERT_EQ(hive_->SetValue(Key(minimal), "FIFO", ValueType::Binary, std::vector<uint8_t>{1, 0}),
            Status::Ok);
  // Only the first string counts, and it is cut to 22 characters: "VSPLINKPort005" is 14 of them,
  // which leaves room for "ABCDEFGH".
  ASSERT_EQ(hive_->SetValue(Key(ports + "\\0004"), "HardwareID", ValueType::MultiSz,
                            registry::MultiSzData({"VSPLINKPort005ABCDEFGHIJKLMNOP", "x"})),
            Status::Ok);

  const std::vector<_COMINFO> read = Read(store);
  // Of the five devices only 0000 and 0004 remain. The size is asserted because the lines below
  // index into the result.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].hardwareId, "VSPLINKPort001");
  const _COMINFO& m = read[1];
  EXPECT_EQ(m.comIndex + 1, 256);
  EXPECT_EQ(PortFromField(m.dataPort), 1);
  EXPECT_EQ(m.hardwareId, "VSPLINKPort005ABCDEFGH");  // 22 characters
  EXPECT_EQ(m.hardwareId.size(), kHardwareIdMax);
  // Apart from FIFO, the options from here on were not stored, so these are the values a reader
  // gets for missing ones.
  EXPECT_EQ(m.txMode, 0);
  EXPECT_EQ(m.fifo, 1);
  EXPECT_EQ(m.fastFlush, 1);
  EXPECT_EQ(m.sessionRecovery, 1);
  EXPECT_EQ(m.returnError, 0);
  EXPECT_EQ(m.netTimeout, 5000u);
  EXPECT_EQ(m.enableSecure, 0);
  EXPECT_EQ(m.keepSecureConn, 0);
  // Two devices qualify, but reading stops when the one record offered is full.
  EXPECT_EQ(Read(store, 1).size(), 1u);  // capacity
}

TEST_F(StoreTest, Nt4ReadsTheCountedNumberOfExistingPortKeys) {
  MappingStore store = Store(WindowsGeneration::NT4);
  const std::string params(kNt4ParametersKeyPath);
  SetDword(params, "Ports", 3);
  // Port0002 is missing on purpose. The gap is stepped over without counting, so a count of 3
  // reaches keys 1, 3 and 4 and stops before 5.
  for (const int index : {1, 3, 4, 5}) {
    char name[16];
    std::snprintf(name, sizeof name, "\\Port%04d", index);
    store.WritePortValues(Key(params + name), Port("10.0.0.1", 1, 2, index));
  }
  std::vector<int> coms;
  for (const _COMINFO& r : Read(store)) coms.push_back(r.comIndex + 1);
  EXPECT_EQ(coms, (std::vector<int>{1, 3, 4}));
  // The count decides, not the keys: with 0 nothing is read although four port keys still exist.
  SetDword(params, "Ports", 0);
  EXPECT_TRUE(Read(store).empty());
}

TEST_F(StoreTest, Nt4SaveOfTwoOverFiveDeletesTheRest) {
  MappingStore store = Store(WindowsGeneration::NT4);
  std::vector<_COMINFO> five;
  for (int i = 1; i <= 5; ++i) five.push_back(Port("10.0.0.1", 1, static_cast<uint16_t>(i), i));
  ASSERT_TRUE(store.SaveAll(five, {}));
  const std::vector<_COMINFO> two = {Unusual("10.0.0.9", 9), Port("10.0.0.8", 1, 2, 8)};
  // The second argument is the list as it was last saved. With Ports at 2 a reader would not
  // notice left-over keys, which is why the keys themselves are checked below.
  ASSERT_TRUE(store.SaveAll(two, five));
  const std::string params(kNt4ParametersKeyPath);
  EXPECT_EQ(Dword(params, "Ports"), 2u);
  // Keys are numbered by position in the list, not by COM number, so Port0001 holds COM9.
  EXPECT_EQ(Dword(params + "\\Port0001", "COMNO"), 9u);
  EXPECT_EQ(Dword(params + "\\Port0002", "COMNO"), 8u);
  for (const char* gone : {"\\Port0003", "\\Port0004", "\\Port0005"}) {
    EXPECT_FALSE(HasKey(params + gone)) << gone;
  }
  EXPECT_EQ(profile_->GetString("Ports", "COM9:", ""), "115200,e,7,2 ,p");
}

// On Win9x a port lives in a Port key, a device key, a class key and a device map value. This test
// follows all four through a first save, a mixed change and a swap of numbers.
TEST_F(StoreTest, Win9xSaveKeepsPortDeviceClassAndDeviceMapInStep) {
  MappingStore store = Store(WindowsGeneration::Win9x);
  const std::string params(kWin9xParametersKeyPath);
  const _COMINFO a = Port("10.0.0.1", 1, 2, 5);
  const _COMINFO b = Port("10.0.0.2", 1, 2, 6);
  ASSERT_TRUE(store.SaveAll(std::vector<_COMINFO>{a, b}, {}));
  EXPECT_EQ(Dword(params, "Ports"), 2u);
  // PortDriver ties the Port key to its device and class keys. Port keys count from 1 and those
  // from 0, so Port0001 goes with 0000.
  EXPECT_EQ(Sz(params + "\\Port0001", "PortDriver"), "Ports\\0000");
  EXPECT_EQ(Sz(params + "\\Port0002", "PortDriver"), "Ports\\0001");
  const std::string device = "Enum\\Root\\ports\\0000";
  EXPECT_EQ(Sz(device, "Class"), "ports");
  EXPECT_EQ(Sz(device, "Driver"), "Ports\\0000");
  EXPECT_EQ(Sz(device, "HardwareID"), "TRLKSER2");
  EXPECT_EQ(Sz(device, "DeviceDesc"), "Serivo Communication Port (COM5)");
  EXPECT_EQ(Sz(device, "FriendlyName"), "Serivo Commnuication Port (COM5)");
  EXPECT_EQ(Sz(device, "PortName"), "COM5");
  const std::string classKey = std::string(kWin9xClassKeyPath) + "\\Ports\\0000";
  registry::Value dcb;
  registry::KeyId key = 0;
  ASSERT_EQ(hive_->OpenKey(registry::kMachineKey, classKey, &key), Status::Ok);
  ASSERT_EQ(hive_->QueryValue(key, "DCB", &dcb), Status::Ok);
  EXPECT_EQ(dcb.data.size(), 26u);
  EXPECT_EQ(Sz(classKey, "PortDriver"), "lkser2.vxd");
  const std::string map(kSerialCommKeyPath);
  EXPECT_EQ(Sz(map, "COM5"), "COM5");
  EXPECT_EQ(Sz(map, "COM6"), "COM6");
  EXPECT_EQ(Read(store).size(), 2u);

  // b goes, a moves to COM7, c takes COM6.
  _COMINFO a7 = a;
  a7.comIndex = 6;
  const _COMINFO c = Port("10.0.0.3", 1, 2, 6);
  // The first record keeps its address and ports and changes only its COM number, so it is updated
  // in place and stays on device 0000. The second has a new address and therefore counts as a new
  // port.
  ASSERT_TRUE(store.SaveAll(std::vector<_COMINFO>{a7, c}, std::vector<_COMINFO>{a, b}));
  // b's keys were deleted and c was given the first free ones, the same names.
  EXPECT_EQ(Dword(params + "\\Port0002", "IPAddress"), 0x0A000003u);
  EXPECT_EQ(Sz("Enum\\Root\\ports\\0001", "PortName"), "COM6");
  EXPECT_FALSE(HasKey(params + "\\Port0003"));
  EXPECT_FALSE(HasKey("Enum\\Root\\ports\\0002"));
  // No port uses COM5 any more, so its map value goes. COM6 was given up by one port and taken by
  // another in the same save, so its value must still be there.
  EXPECT_FALSE(Sz(map, "COM5").has_value());
  EXPECT_EQ(Sz(map, "COM6"), "COM6");
  EXPECT_EQ(Sz(map, "COM7"), "COM7");
  EXPECT_EQ(Sz(device, "FriendlyName"), "Serivo Commnuication Port (COM7)");
  std::vector<int> coms;
  for (const _COMINFO& r : Read(store)) coms.push_back(r.comIndex + 1);
  // Sorted because only the set of COM numbers matters here, not the order in which the keys are
  // read.
  std::sort(coms.begin(), coms.end());
  EXPECT_EQ(coms, (std::vector<int>{6, 7}));

  // Two ports swapping numbers keep both device map values.
  _COMINFO a6 = a7;
  a6.comIndex = 5;
  _COMINFO c7 = c;
  c7.comIndex = 6;
  // Each port's new number is the other's old one. Removing old map values after writing the new
  // ones would delete a value that is still in use.
  ASSERT_TRUE(store.SaveAll(std::vector<_COMINFO>{a6, c7}, std::vector<_COMINFO>{a7, c}));
  EXPECT_EQ(Sz(map, "COM6"), "COM6");
  EXPECT_EQ(Sz(map, "COM7"), "COM7");
}

// Removing a port deletes the device and class keys that its PortDriver text leads to. Text of
// another form must lead to no deletion, or a damaged value could take whole branches with it.
TEST_F(StoreTest, Win9xRemovalNeverFollowsAForeignReference) {
  MappingStore store = Store(WindowsGeneration::Win9x);
  const std::string params(kWin9xParametersKeyPath);
  const _COMINFO a = Port("10.0.0.1", 1, 2, 5);
  SetSz("Enum\\Root\\keep", "x", "y");
  SetSz(std::string(kWin9xClassKeyPath) + "\\keep", "x", "y");
  // Among these, "Ports" names the whole group instead of one entry, "..\\.." climbs upwards,
  // "Ports\\0000\\x" is one level too deep and "keep" names a key that belongs to something else.
  for (const char* reference : {"", "Ports", "..\\..", "Ports\\0000\\x", "keep"}) {
    // Written again in each round, because the save in the round before deleted it.
    store.WritePortValues(Key(params + "\\Port0001"), a);
    SetSz(params + "\\Port0001", "PortDriver", reference);
    ASSERT_TRUE(store.SaveAll({}, std::vector<_COMINFO>{a}));
    // The Port key itself goes whatever its reference says.
    EXPECT_FALSE(HasKey(params + "\\Port0001")) << reference;
    EXPECT_TRUE(HasKey("Enum\\Root\\keep")) << reference;
    EXPECT_TRUE(HasKey(std::string(kWin9xClassKeyPath) + "\\keep")) << reference;
  }
  // A device key naming a foreign class key.
  store.WritePortValues(Key(params + "\\Port0001"), a);
  // This reference has the accepted form, so the device key is followed and deleted, while the
  // foreign class key must stay.
  SetSz(params + "\\Port0001", "PortDriver", "Ports\\0003");
  SetSz("Enum\\Root\\Ports\\0003", "Driver", "");
  ASSERT_TRUE(store.SaveAll({}, std::vector<_COMINFO>{a}));
  EXPECT_TRUE(HasKey(std::string(kWin9xClassKeyPath) + "\\keep"));
  EXPECT_FALSE(HasKey("Enum\\Root\\Ports\\0003"));
}

// Each field is judged on its own: "1234,s,9,3,z" falls back to 9600 baud, 8 data bits and 1 stop
// bit, yet its parity s still gives 4.
TEST_F(StoreTest, ComEntriesParseLeniently) {
  const struct {
    const char* text;
    uint32_t baud, parity, dataBits, stopBits, flow;
  } cases[] = {
      {" 19200 , e , 7 , 1.5 , x ", 13, 2, 2, 1, 2},
      {"9600,n,8,1", 12, 0, 3, 0, 0},
      {"115200,o,5,2,p", 16, 1, 0, 2, 1},
      {"921600,m,6,1,", 19, 3, 1, 0, 0},
      {"1234,s,9,3,z", 12, 4, 3, 0, 0},  // unknown baud, data bits and stop bits
      {"garbage", 12, 0, 3, 0, 0},
      {"300baud,E,8", 5, 0, 3, 0, 0},  // leading digits; parity letters are lower case
      {",,,,,,,,,", 12, 0, 3, 0, 0},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps one case's result from standing in for a field that the
    // next one leaves alone.
    _COMINFO r;
    ParseComEntry(c.text, &r);
    EXPECT_EQ(r.baudIndex, c.baud) << c.text;
    EXPECT_EQ(r.parityIndex, c.parity) << c.text;
    EXPECT_EQ(r.dataBitsIndex, c.dataBits) << c.text;
    EXPECT_EQ(r.stopBitsIndex, c.stopBits) << c.text;
    EXPECT_EQ(r.flowIndex, c.flow) << c.text;
  }
  // The way back from indexes to text. Stop bits 1 and 2 carry a trailing blank, no flow control
  // leaves out the last field, and indexes outside the tables, such as 99, give the default text.
  const struct {
    uint32_t baud, parity, dataBits, stopBits, flow;
    const char* text;
  } written[] = {
      {12, 0, 3, 0, 0, "9600,n,8,1 "},
      {13, 2, 2, 1, 2, "19200,e,7,1.5,x"},
      {0, 4, 0, 2, 1, "50,s,5,2 ,p"},
      {99, 9, 9, 9, 9, "9600,n,8,1 "},
  };
  for (const auto& w : written) {
    _COMINFO r;
    r.baudIndex = w.baud;
    r.parityIndex = w.parity;
    r.dataBitsIndex = w.dataBits;
    r.stopBitsIndex = w.stopBits;
    r.flowIndex = w.flow;
    EXPECT_EQ(ComEntryText(r), w.text);
  }
}

TEST_F(StoreTest, AMissingComEntryReadsAsTheDefaultAndIsWrittenBack) {
  MappingStore store = Store(WindowsGeneration::NT6);
  _COMINFO r = Port("10.0.0.1", 1, 2, 12);
  // Index 3 is not the default, so the check shows that a missing entry overwrites the field.
  r.baudIndex = 3;
  store.ReadComEntry(&r);
  EXPECT_EQ(r.baudIndex, kBaudIndex9600);
  EXPECT_EQ(r.dataBitsIndex, 3u);
  EXPECT_EQ(profile_->GetString("Ports", "COM12:", ""), "9600,n,8,1");
  ASSERT_TRUE(profile_->WriteString("Ports", "COM12:", std::string(200, '4') + ",e"));
  store.ReadComEntry(&r);  // only 80 characters are read: the parity is cut off
  EXPECT_EQ(r.parityIndex, 0u);
}

TEST_F(StoreTest, SecurePortLivesWhereTheFamilyKeepsIt) {
  for (const WindowsGeneration g : kAllGenerations) {
    SCOPED_TRACE(GenerationName(g));
    TearDown();
    SetUp();
    MappingStore store = Store(g);
    // 1234 is a marker: as long as it is still there, a read has changed nothing.
    uint32_t port = 1234;
    store.ReadSecurePort(&port);
    EXPECT_EQ(port, 1234u);  // no key: unchanged
    store.WriteSecurePort(40100);
    store.ReadSecurePort(&port);
    switch (g) {
      case WindowsGeneration::Win9x:
        // Win9x neither stores nor reads this port, so the marker survives both calls.
        EXPECT_EQ(port, 1234u);
        break;
      case WindowsGeneration::NT4:
        EXPECT_EQ(port, 40100u);
        EXPECT_EQ(Dword(kNt4ParametersKeyPath, "SecureTCPPort"), 40100u);
        break;
      default:
        EXPECT_EQ(port, 1234u);  // only written into an existing key
        // Creates the key, still without a value: the read now gives the default, and the write
        // after it takes effect.
        Key(kDriverParametersKeyPath);
        store.ReadSecurePort(&port);
        EXPECT_EQ(port, kDefaultSecureTcpPort);
        store.WriteSecurePort(40100);
        store.ReadSecurePort(&port);
        EXPECT_EQ(port, 40100u);
    }
  }
}

}  // namespace
}  // namespace vsp::manager
