#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "manager/apply/Session.h"
#include "manager/apply/tests/ApplyFixture.h"
#include "manager/model/ImportExport.h"
#include "manager/model/StringTable.h"

namespace vsp::manager {
namespace {

using testing::Ip;
using testing::Port;

class ApplyTest : public testing::ApplyTestBase {
 protected:
  // Adds ports to the working list as an import would.
  void AddPending(MappingSession& session, std::vector<_COMINFO> ports) {
    for (_COMINFO& p : ports) {
      // Marks the record as new to the system, since it has no device yet.
      p.added = 1;
      session.list().AddImportedPort(p);
    }
    // Cleared here so that a test can see whether the apply sets the mark again.
    session.SetUnchanged(false);
  }
  ApplyOutcome Apply(MappingSession& session) { return session.ApplyAndReport(window_, messages_); }
  // Gives COM numbers as the user sees them, one above the stored index, in list order.
  std::vector<int> ComNumbers(MappingSession& session) {
    std::vector<int> coms;
    for (const _COMINFO& p : session.list().ports) coms.push_back(p.comIndex + 1);
    return coms;
  }

  testing::RecordingWindow window_;
  testing::RecordingMessages messages_;
};

// With no device in the hive the two ports take numbers 1 and 2 in list order. The reload finds
// rows, hence the message about the changed mode instead of the plain one.
TEST_F(ApplyTest, NewPortsBecomeDevicesAndTheListIsReloaded) {
  MappingSession& session = Session();
  AddPending(session, {Port("10.0.0.1", 4001, 4002, 5), Port("10.0.0.2", 4001, 4002, 6)});
  ASSERT_EQ(Apply(session), ApplyOutcome::Applied);
  EXPECT_EQ(messages_.shown.back(),
            std::make_pair(MessageKind::Information, LoadStr(kStrAppliedChangeMode)));
  EXPECT_EQ(SetupLog(),
            (std::vector<std::string>{"1|VSPLINKPort001|" + Inf(), "1|VSPLINKPort002|" + Inf()}));
  ASSERT_EQ(session.list().ports.size(), 2u);
  for (const _COMINFO& p : session.list().ports) EXPECT_EQ(p.current, 1);
  EXPECT_EQ(session.list().ports[0].hardwareId, "VSPLINKPort001");
  EXPECT_EQ(session.loadedCount(), 2u);
  // Takes the zero-based index, so 4 asks about COM5.
  EXPECT_TRUE(session.list().IsComInUse(4));
  EXPECT_TRUE(session.unchanged());
  // The secure service is told once for the whole apply, not once for each of the two ports.
  EXPECT_EQ(services_.controls, std::vector<std::string>{"lksecsvc 129"});
  EXPECT_EQ(window_.values.back(), 100);
}

TEST_F(ApplyTest, NoDifferenceRunsNoSetupAndTouchesNothing) {
  for (const WindowsGeneration g :
       {WindowsGeneration::NT6, WindowsGeneration::NT4, WindowsGeneration::Win9x}) {
    SCOPED_TRACE(GenerationName(g));
    MappingSession& session = Session(g);
    // The recorder is shared by the three rounds; without this the exact comparison below would
    // also see the earlier rounds' messages.
    messages_.shown.clear();
    ASSERT_EQ(Apply(session), ApplyOutcome::Applied);
    EXPECT_EQ(messages_.shown, (std::vector<std::pair<MessageKind, std::string>>{
                                   {MessageKind::Information, LoadStr(kStrAppliedOk)}}));
    EXPECT_TRUE(SetupLog().empty());
    EXPECT_FALSE(HasKey(kNt4ParametersKeyPath));
    EXPECT_FALSE(HasKey(kWin9xParametersKeyPath));
    EXPECT_TRUE(admin_.requests.empty());
  }
}

// An apply killed after it made a port's device but before the setup program installed the
// driver left a device the next apply must finish, once, and a failure names the port.
TEST_F(ApplyTest, ADeviceLeftWithoutItsDriverIsCompletedByTheNextApply) {
  SeedDevice("0000", 1, Port("10.0.0.1", 1, 2, 5));
  SeedDevice("0001", 2, Port("10.0.0.2", 1, 2, 6), false);
  Configure("install_exit=1\n");
  MappingSession& failing = Session();
  ASSERT_EQ(Apply(failing), ApplyOutcome::Failed);
  ASSERT_EQ(failing.applyFailures().size(), 1u);
  // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of the
  // message after the bracket is left open.
  EXPECT_EQ(failing.applyFailures()[0].rfind(
                "completing the set-up of COM6 (10.0.0.2:1/2): the device setup program (", 0),
            0u)
      << failing.applyFailures()[0];
  Configure("");
  MappingSession& session = Session();
  ASSERT_EQ(Apply(session), ApplyOutcome::Applied);
  EXPECT_EQ(SetupLog().back(), "1|VSPLINKPort002|" + Inf());
  // The count is taken after the successful completion: one more apply must add no run, which
  // proves that the device is no longer seen as unfinished.
  const size_t runs = SetupLog().size();
  ASSERT_EQ(Apply(Session()), ApplyOutcome::Applied);
  EXPECT_EQ(SetupLog().size(), runs);
  EXPECT_EQ(Devices().size(), 2u);
}

// A device made by an install killed before its values were written is no port: the next
// addition deletes it and takes its number.
TEST_F(ApplyTest, ADeviceLeftWithoutValuesIsDeletedByTheNextAddition) {
  SeedDevice("0000", 1, Port("10.0.0.1", 1, 2, 5));
  hive_->SetValue(Key(Instance("0001")), "HardwareID", registry::ValueType::MultiSz,
                  registry::MultiSzData({HardwareIdForNumber(2)}));
  Key(Instance("0001") + "\\Device Parameters");
  MappingSession& session = Session();
  // The hive has two devices, but the one without values is not loaded as a port.
  EXPECT_EQ(session.list().ports.size(), 1u);
  AddPending(session, {Port("10.0.0.3", 1, 2, 7)});
  ASSERT_EQ(Apply(session), ApplyOutcome::Applied);
  EXPECT_EQ(SetupLog(), std::vector<std::string>{"1|VSPLINKPort002|" + Inf()});
  EXPECT_EQ(Devices().size(), 2u);
}

// The steps are eighths rounded down: 100 / 8 = 12.5 gives 12, three eighths give 37 and five
// eighths give 62. From there the bar goes straight to 100.
TEST_F(ApplyTest, ProgressOfTwoLoadedAndThreeWorkingRecords) {
  SeedDevice("0000", 1, Port("10.0.0.1", 1, 2, 1));
  SeedDevice("0001", 2, Port("10.0.0.2", 1, 2, 2));
  MappingSession& session = Session();
  AddPending(session, {Port("10.0.0.3", 1, 2, 3)});
  ASSERT_EQ(Apply(session), ApplyOutcome::Applied);
  EXPECT_EQ(window_.values, (std::vector<int>{0, 12, 25, 37, 50, 62, 100}));
}

// COM5 becomes COM9 (index 8) on the device with number 7. The removal has to run first, since it
// frees that number for the install. Numbers 1 to 6 are free as well, so getting 7 again shows
// that the old number is kept rather than the lowest taken. The new instance is named after the
// number less one, which turns "0003" into "0006".
TEST_F(ApplyTest, AComNumberChangeReplacesTheDeviceReusingItsNumber) {
  SeedDevice("0003", 7, Port("10.0.0.1", 4001, 4002, 5));
  MappingSession& session = Session(WindowsGeneration::NT5);
  ASSERT_EQ(session.list().ports.size(), 1u);
  session.list().ports[0].comIndex = 8;
  session.list().MarkModified(0, 0);
  ASSERT_EQ(Apply(session), ApplyOutcome::Applied);
  EXPECT_EQ(SetupLog(),
            (std::vector<std::string>{"2|VSPLINKPort007|", "1|VSPLINKPort007|" + Inf()}));
  EXPECT_EQ(Devices(), (std::map<std::string, std::string>{{"0006", "VSPLINKPort007"}}));
  EXPECT_EQ(ComNumbers(session), std::vector<int>{9});
  EXPECT_FALSE(session.list().IsComInUse(4));
}

TEST_F(ApplyTest, AnOldDeviceThatStayedIsNeverGivenATwin) {
  SeedDevice("0003", 7, Port("10.0.0.1", 4001, 4002, 5));
  Configure("remove_noop=1\n");
  MappingSession& session = Session();
  session.list().ports[0].comIndex = 8;
  EXPECT_EQ(Apply(session), ApplyOutcome::Failed);
  const auto devices = Devices();
  EXPECT_EQ(devices.at("0003"), "VSPLINKPort007");
  std::set<std::string> ids;
  // insert reports false for an ID already in the set, so two devices with one hardware ID fail
  // the test.
  for (const auto& [instance, id] : devices) EXPECT_TRUE(ids.insert(id).second) << id;
}

// A failed install leaves neither a device nor a port behind, yet the progress still ends at 100.
// The unchanged mark stays false, as AddPending left it.
TEST_F(ApplyTest, ASetupProgramExitingWithOneFailsTheApply) {
  Configure("install_exit=1\n");
  MappingSession& session = Session();
  AddPending(session, {Port("10.0.0.1", 4001, 4002, 5)});
  EXPECT_EQ(Apply(session), ApplyOutcome::Failed);
  EXPECT_EQ(messages_.shown.back(), std::make_pair(MessageKind::Error, LoadStr(kStrApplyFailed)));
  EXPECT_TRUE(session.list().ports.empty());  // the reload shows the system's real state
  EXPECT_TRUE(Devices().empty());
  EXPECT_EQ(window_.values.back(), 100);
  EXPECT_FALSE(session.unchanged());
}

TEST_F(ApplyTest, CancelTerminatesTheSetupProgramAndFailsTheApply) {
  Configure("hang=1\n");
  window_.cancelWhenExists = root_ / "fake-setup.pid";
  MappingSession& session = Session();
  AddPending(session, {Port("10.0.0.1", 4001, 4002, 5)});
  EXPECT_EQ(Apply(session), ApplyOutcome::Failed);
  EXPECT_TRUE(window_.cancelled);
  const pid_t pid = std::stoi(testing::ReadText(root_ / "fake-setup.pid"));
  // Signal 0 sends nothing and just looks the process up. ESRCH means that it has ended and was
  // also waited for, because a zombie would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(messages_.shown.back().second, LoadStr(kStrApplyFailed));
}

TEST_F(ApplyTest, ADuplicateComNumberStopsBeforeAnythingIsDone) {
  MappingSession& session = Session();
  AddPending(session, {Port("10.0.0.1", 4001, 4002, 5), Port("10.0.0.2", 4001, 4002, 5)});
  EXPECT_EQ(Apply(session), ApplyOutcome::Stopped);
  EXPECT_EQ(messages_.shown,
            (std::vector<std::pair<MessageKind, std::string>>{
                {MessageKind::Error,
                 "COM number is assigned duplicated: 10.0.0.1 Port1 , 10.0.0.2 Port1"}}));
  EXPECT_TRUE(SetupLog().empty());
  // No progress value, not even 0, shows that the window was not run.
  EXPECT_TRUE(window_.values.empty());
  EXPECT_EQ(session.list().ports.size(), 2u);  // the edits are kept to be mended
}

TEST_F(ApplyTest, RemovingEveryPortFreesTheComNumbers) {
  SeedDevice("0000", 1, Port("10.0.0.1", 1, 2, 3));
  SeedDevice("0001", 2, Port("10.0.0.2", 1, 2, 4));
  MappingSession& session = Session();
  // Marking keeps the positions, so index 1 still means the second port; the records go when
  // PurgeRemoved runs.
  session.list().MarkRemoved(0);
  session.list().MarkRemoved(1);
  session.list().PurgeRemoved();
  ASSERT_EQ(Apply(session), ApplyOutcome::Applied);
  EXPECT_EQ(messages_.shown.back().second, LoadStr(kStrAppliedOk));
  EXPECT_TRUE(Devices().empty());
  EXPECT_FALSE(session.list().IsComInUse(2));
  EXPECT_FALSE(session.list().IsComInUse(3));
}

TEST_F(ApplyTest, ARemovalWhoseComNumberStaysInUseFailsAfterTheAdditions) {
  SeedDevice("0000", 1, Port("10.0.0.1", 1, 2, 3));
  Configure("keep_device_map=1\n");
  MappingSession& session = Session();
  session.list().MarkRemoved(0);
  session.list().PurgeRemoved();
  AddPending(session, {Port("10.0.0.5", 1, 2, 8)});
  EXPECT_EQ(Apply(session), ApplyOutcome::Failed);
  EXPECT_EQ(SetupLog(),
            (std::vector<std::string>{"2|VSPLINKPort001|", "1|VSPLINKPort001|" + Inf()}));
  EXPECT_EQ(ComNumbers(session), std::vector<int>{8});
}

TEST_F(ApplyTest, Nt4AppliesThroughTheAdminDevice) {
  admin_.present = false;
  MappingSession& session = Session(WindowsGeneration::NT4);
  AddPending(session, {Port("10.0.0.1", 1, 2, 3)});
  EXPECT_EQ(Apply(session), ApplyOutcome::Failed);
  // A request that could not be sent must leave no stored port, or the next load would show one
  // the driver does not know.
  EXPECT_FALSE(HasKey(std::string(kNt4ParametersKeyPath) + "\\Port0001"));

  admin_.present = true;
  // This call ends the first session, so the reference above must not be used from here on.
  MappingSession& again = Session(WindowsGeneration::NT4);
  AddPending(again, {Port("10.0.0.1", 1, 2, 3)});
  ASSERT_EQ(Apply(again), ApplyOutcome::Applied);
  ASSERT_EQ(admin_.requests.size(), 1u);
  EXPECT_EQ(admin_.requests[0].first, kAdminAddPort);
  EXPECT_EQ(Dword(std::string(kNt4ParametersKeyPath) + "\\Port0001", "COMNO"), 3u);
  EXPECT_EQ(ComNumbers(again), std::vector<int>{3});
  EXPECT_TRUE(services_.controls.empty());

  // An option change is a removal and an addition of the same port.
  again.list().ports[0].netTimeout = 9000;
  // The record was changed without any mark on the list, so the apply has to find the difference
  // itself. The requests add up over both applies: one from before, then a removal and an
  // addition.
  ASSERT_EQ(Apply(again), ApplyOutcome::Applied);
  ASSERT_EQ(admin_.requests.size(), 3u);
  EXPECT_EQ(admin_.requests[1].first, kAdminRemovePort);
  EXPECT_EQ(admin_.requests[2].first, kAdminAddPort);
  EXPECT_EQ(Dword(std::string(kNt4ParametersKeyPath) + "\\Port0001", "NetTimeOut"), 9000u);
}

// A missing refresh library does not fail the apply, but the unchanged mark then stays false. With
// the library in place the same steps set it.
TEST_F(ApplyTest, Win9xSavesTheWholeListAndRefreshesWhenItCan) {
  MappingSession& session = Session(WindowsGeneration::Win9x);
  AddPending(session, {Port("10.0.0.1", 1, 2, 3)});
  ASSERT_EQ(Apply(session), ApplyOutcome::Applied);  // no refresh library: still applied
  EXPECT_FALSE(session.unchanged());
  EXPECT_EQ(Dword(std::string(kWin9xParametersKeyPath) + "\\Port0001", "COMNO"), 3u);
  EXPECT_EQ(ComNumbers(session), std::vector<int>{3});
  EXPECT_TRUE(SetupLog().empty());

  const auto marker = root_ / "freshport.called";
  ::setenv("VSP_FRESHPORT_MARKER", marker.c_str(), 1);
  std::filesystem::create_symlink(FRESHPORT_LIBRARY_PATH, programDir_ / "Pmap32.dll");
  MappingSession& again = Session(WindowsGeneration::Win9x);
  AddPending(again, {Port("10.0.0.2", 1, 2, 4)});
  ASSERT_EQ(Apply(again), ApplyOutcome::Applied);
  EXPECT_TRUE(again.unchanged());
  EXPECT_TRUE(std::filesystem::exists(marker));
  // COM3 was read back from the first apply's store and saved again with the new port, so the
  // second save did not drop it.
  EXPECT_EQ(ComNumbers(again), (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace vsp::manager
