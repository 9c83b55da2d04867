// The manager's dialogs driven as a person would, offscreen: the COM port settings, the
// add-server dialog with a search the test feeds, the search dialog on a clock the test moves,
// the secure-port dialog, the file dialog and the about box. Each saves a screenshot.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "manager/model/IpText.h"
#include "manager/model/StringTable.h"
#include "manager/ui/AboutBox.h"
#include "manager/ui/AddDsForm.h"
#include "manager/ui/AskFileForm.h"
#include "manager/ui/EnumForm.h"
#include "manager/ui/FComSet.h"
#include "manager/ui/SecureForm.h"
#include "manager/ui/tests/UiTestSupport.h"

namespace vsp::manager::ui {
namespace {

using testing::Find;
using testing::Only;
using testing::SaveScreenshot;
using testing::Server;
using testing::Shown;

// The result is dereferenced unchecked, so the literal must be an address that parses.
uint32_t Ip(const char* dotted) {
  return *ParseDottedIp(dotted);
}

// The button's slot runs before click() returns, so a test can check the outcome on the next line.
// A disabled button ignores the click, as it would a person's.
void Click(const QObject& dialog, const char* name) {
  if (auto* button = Find<QAbstractButton>(dialog, name)) button->click();
}

// The top-level rows in list order, each with the texts of its columns, so that one comparison
// covers content, order and number of rows.
std::vector<QStringList> Rows(const QTreeWidget& list) {
  std::vector<QStringList> rows;
  for (int i = 0; i < list.topLevelItemCount(); ++i) {
    QStringList texts;
    for (int c = 0; c < list.columnCount(); ++c) texts << list.topLevelItem(i)->text(c);
    rows.push_back(texts);
  }
  return rows;
}

// ---------------------------------------------------------------------------------------------
// COM port settings

class ComSetDialogTest : public ::testing::Test {
 protected:
  // The list starts with three servers of one port each. A derived fixture passes another
  // generation to run the dialog on the same list.
  explicit ComSetDialogTest(WindowsGeneration g = WindowsGeneration::NT5) : list_(g, nullptr) {
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      list_.AddServerPort(Ip(ip), 950, 966);
    }
  }
  std::unique_ptr<TFComSet> Open(size_t first, size_t count, size_t position = 0) {
    auto dialog = std::make_unique<TFComSet>(list_, list_.ports[first], position, count, services_);
    dialog->show();
    // Tests judge success by isVisible() and take screenshots, so the window has to be on display
    // before they go on.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return dialog;
  }
  // Sets the fields, presses OK; true when the dialog closed with OK.
  bool Ok(TFComSet& dialog) {
    Click(dialog, "m_ok");
    // Both parts are needed: a refused entry leaves the dialog open, and a closed dialog may have
    // been cancelled.
    return !dialog.isVisible() && dialog.result() == QDialog::Accepted;
  }

  testing::FakeServices fakes_;
  // Must stay below fakes_, since members are initialized in the order of their declaration and
  // this one is made from it.
  ManagerServices services_ = fakes_.Services();
  TDsList list_;
};

TEST_F(ComSetDialogTest, OpensWithTheFirstPort) {
  // Index 1 is COM2. The third port is moved onto a number that is also marked in use, so its
  // entry must carry both marks, while COM1 stays with the first port.
  list_.comTable[1] |= ComInUse;
  list_.ports[2].comIndex = 1;
  list_.ports[2].dataBitsIndex = 0;  // 5 data bits
  list_.ports[2].stopBitsIndex = 2;  // and 2 stop bits: shown as 1.5
  list_.ports[2].txMode = 1;
  list_.ports[2].netTimeout = 7000;
  // Edits ports[2] alone and gives its position as 4; positions count from 0, which is why the
  // label says Port 5.
  const auto dialog = Open(2, 1, 4);
  EXPECT_EQ(dialog->windowTitle(), "COM Port Setting");
  EXPECT_EQ(Find<QLabel>(*dialog, "m_sel_port")->text(), "1 Port(s) Selected. 1st port is Port 5");
  auto* com = Find<QComboBox>(*dialog, "m_com_num");
  EXPECT_EQ(com->count(), 256);
  EXPECT_EQ(com->currentText(), "COM2 (current) (in use)");
  EXPECT_EQ(com->itemText(0), "COM1 (assigned)");
  EXPECT_EQ(com->itemText(255), "COM256");
  EXPECT_EQ(Find<QComboBox>(*dialog, "m_stopbits_box")->currentText(), "1.5");
  EXPECT_EQ(Find<QComboBox>(*dialog, "m_tx_mode")->currentText(), "Classical");
  EXPECT_EQ(Find<QLineEdit>(*dialog, "m_net_tout")->text(), "7000");
  // One port: nothing to apply to all.
  for (const char* box : {"m_com_auto", "m_adv_auto", "m_ser_auto"}) {
    EXPECT_FALSE(Find<QCheckBox>(*dialog, box)->isEnabled()) << box;
  }
  EXPECT_FALSE(Find<QLabel>(*dialog, "m_com_auto_label")->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>(*dialog, "m_secure_auto")->isChecked());
  auto* pages = Find<QTabWidget>(*dialog, "PageControl1");
  EXPECT_EQ(pages->currentIndex(), 0);
  EXPECT_FALSE(pages->isTabVisible(3));  // Security
  EXPECT_TRUE(Find<QCheckBox>(*dialog, "m_enable_secure")->isEnabled());
  EXPECT_TRUE(SaveScreenshot(*dialog, "com-port-setting.png"));
  pages->setCurrentIndex(1);
  EXPECT_TRUE(SaveScreenshot(*dialog, "com-port-setting-advanced.png"));

  // Saving stores 1.5 stop bits.
  ASSERT_TRUE(Ok(*dialog));
  // The stop bits went in as index 2 and were shown as 1.5. They come back as index 1, while the 5
  // data bits and the timeout pass through unchanged.
  ApplyComSet(list_, {2}, dialog->Choice());
  EXPECT_EQ(list_.ports[2].stopBitsIndex, 1u);
  EXPECT_EQ(list_.ports[2].dataBitsIndex, 0u);
  EXPECT_EQ(list_.ports[2].netTimeout, 7000u);
}

TEST_F(ComSetDialogTest, TimeoutRange) {
  struct Case {
    const char* text;
    bool passes;
  };
  // Both bounds are allowed: 500 and 20000 pass, 499 and 20001 do not. The text 2000x passes
  // although it is no whole number, and an empty field is refused as out of range.
  const Case cases[] = {{"499", false},   {"500", true}, {"20000", true},
                        {"20001", false}, {"", false},   {"2000x", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The fakes live as long as the test, so messages from the case before would otherwise be
    // counted in this one.
    fakes_.messages->shown.clear();
    const auto dialog = Open(0, 1);
    Find<QLineEdit>(*dialog, "m_net_tout")->setText(c.text);
    EXPECT_EQ(Ok(*dialog), c.passes);
    if (c.passes) {
      EXPECT_TRUE(fakes_.messages->shown.empty());
    } else {
      EXPECT_EQ(fakes_.messages->shown, Only(MessageKind::Error, LoadStr(kStrTimeoutRange)));
      EXPECT_EQ(Find<QLineEdit>(*dialog, "m_net_tout")->text(), c.text);  // entries kept
    }
  }
}

TEST_F(ComSetDialogTest, AutoEnumerationMustNotRunPastTheLastComNumber) {
  struct Case {
    int comIndex;
    bool passes;
  };
  // With two ports the second takes the number after the first. Starting at COM255 they fill
  // COM255 and COM256, the last there is; starting at COM256 leaves nothing for the second.
  for (const Case c : {Case{254, true}, Case{255, false}}) {  // COM255, COM256
    SCOPED_TRACE(c.comIndex + 1);
    fakes_.messages->shown.clear();
    const auto dialog = Open(0, 2);
    EXPECT_TRUE(Find<QCheckBox>(*dialog, "m_com_auto")->isChecked());
    Find<QComboBox>(*dialog, "m_com_num")->setCurrentIndex(c.comIndex);
    EXPECT_EQ(Ok(*dialog), c.passes);
    if (!c.passes) {
      EXPECT_EQ(fakes_.messages->shown, Only(MessageKind::Error, LoadStr(kStrComLimitAbort)));
      // The dialog was refused, so there is no accepted choice to apply.
      continue;
    }
    ApplyComSet(list_, {0, 1}, dialog->Choice());
    EXPECT_EQ(list_.ports[0].comIndex, 254);
    EXPECT_EQ(list_.ports[1].comIndex, 255);
  }
}

// m_keep_conn is available only while encryption is on, and follows the box both ways. A timeout
// of 1000 is then raised to 5000 with a notice, not refused: OK still closes the dialog.
TEST_F(ComSetDialogTest, EncryptionRaisesAShortTimeout) {
  list_.ports[0].enableSecure = 1;
  const auto dialog = Open(0, 1);
  auto* keep = Find<QCheckBox>(*dialog, "m_keep_conn");
  EXPECT_TRUE(keep->isEnabled());
  Find<QCheckBox>(*dialog, "m_enable_secure")->setChecked(false);
  EXPECT_FALSE(keep->isEnabled());
  Find<QCheckBox>(*dialog, "m_enable_secure")->setChecked(true);
  Find<QLineEdit>(*dialog, "m_net_tout")->setText("1000");
  ASSERT_TRUE(Ok(*dialog));
  EXPECT_EQ(fakes_.messages->shown,
            Only(MessageKind::Information, LoadStr(kStrSecureMinimumTimeout)));
  EXPECT_EQ(dialog->Choice().netTimeout, 5000u);
}

class ComSetDialogNt4Test : public ComSetDialogTest {
 protected:
  ComSetDialogNt4Test() : ComSetDialogTest(WindowsGeneration::NT4) {}
};

TEST_F(ComSetDialogNt4Test, EncryptionNeedsPlugAndPlay) {
  // Three ports are edited, so the boxes that apply a page to all of them start checked, unlike in
  // the test with a single port. That holds for m_secure_auto too, although encryption itself
  // cannot be switched on here.
  const auto dialog = Open(0, 3);
  EXPECT_FALSE(Find<QCheckBox>(*dialog, "m_enable_secure")->isEnabled());
  EXPECT_TRUE(Find<QCheckBox>(*dialog, "m_ser_auto")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>(*dialog, "m_secure_auto")->isChecked());
}

// ---------------------------------------------------------------------------------------------
// Add-server dialog and the search

class AddDialogTest : public ::testing::Test {
 protected:
  AddDialogTest() : list_(WindowsGeneration::NT6, nullptr) {}

  // Opens the add dialog, runs `drive` on it, and returns whether it closed with OK.
  bool RunAdd(const std::function<void(Tm_addds_form&)>& drive) {
    // lastInputManual_ belongs to the fixture, so a second call within one test opens the dialog
    // in the mode the first one left.
    Tm_addds_form dialog(list_, services_, lastInputManual_);
    // Queued before Exec, which has the handler act in the user's place. Capturing drive by
    // reference is enough, because Exec returns before this function does.
    fakes_.dialogs->handlers.push_back(
        [&drive](QDialog& d) { drive(static_cast<Tm_addds_form&>(d)); });
    return fakes_.dialogs->Exec(dialog) == QDialog::Accepted;
  }
  // Rescan whose search finds `servers` and runs out.
  void Rescan(Tm_addds_form& dialog, const std::vector<FoundServer>& servers) {
    // Goes to the front of the queue so that the search dialog, the next one to open, gets it. It
    // has to be there before the click below, which opens that dialog.
    fakes_.dialogs->handlers.push_front([this, servers](QDialog& d) {
      auto& search = static_cast<Tenum_form&>(d);
      fakes_.search.Deliver(servers);
      // This first tick counts the servers and restarts the countdown. After the 5000 ms that
      // follow, the second tick finds 0 seconds left and closes the dialog.
      search.OnEnumTimer();
      fakes_.clock.Advance(5000);
      search.OnEnumTimer();
      EXPECT_FALSE(search.isVisible());
    });
    Click(dialog, "m_rescan");
  }
  QTreeWidget& List(Tm_addds_form& dialog) { return *Find<QTreeWidget>(dialog, "m_dslist"); }
  std::vector<bool> Checks(Tm_addds_form& dialog) {
    std::vector<bool> checks;
    for (int i = 0; i < List(dialog).topLevelItemCount(); ++i) {
      checks.push_back(List(dialog).topLevelItem(i)->checkState(0) == Qt::Checked);
    }
    return checks;
  }
  // One line per mapped port, with address, data and command port and COM number together, so a
  // test can compare the whole mapping at once. comIndex counts from 0, hence the 1 added.
  std::vector<std::string> Ports() {
    std::vector<std::string> ports;
    for (const _COMINFO& p : list_.ports) {
      ports.push_back(FormatIp(p.ip, true) + " " + std::to_string(PortFromField(p.dataPort)) + "/" +
                      std::to_string(PortFromField(p.commandPort)) + " COM" +
                      std::to_string(p.comIndex + 1));
    }
    return ports;
  }

  testing::FakeServices fakes_;
  ManagerServices services_ = fakes_.Services("/opt/ombmap");
  bool lastInputManual_ = false;
  TDsList list_;
};

TEST_F(AddDialogTest, FoundServersAreListedCheckedAndAdded) {
  list_.AddServerPort(Ip("10.0.0.7"), 950, 966);  // mapped already: not checked
  const bool ok = RunAdd([&](Tm_addds_form& d) {
    EXPECT_EQ(d.windowTitle(), "Add Ombrix");
    EXPECT_TRUE(Find<QRadioButton>(d, "m_select")->isChecked());
    EXPECT_FALSE(Find<QLineEdit>(d, "m_ip")->isEnabled());
    EXPECT_EQ(Find<QLineEdit>(d, "m_dataport")->text(), "950");
    EXPECT_EQ(Find<QLineEdit>(d, "m_cmdport")->text(), "966");
    EXPECT_EQ(Find<QLineEdit>(d, "m_port")->text(), "1");
    EXPECT_EQ(List(d).topLevelItemCount(), 0);
    // Two of the four are not listed: Camera lacks the name that IsListedServer looks for, and
    // 0x8802 has the high byte 0x88. The number after each address becomes the last byte of the
    // MAC.
    Rescan(d, {Server("Ombrix A20", "10.0.0.5", 5), Server("Camera", "10.0.0.6", 6),
               Server("Ombrix V1", "10.0.0.7", 7), Server("Ombrix V2", "10.0.0.8", 8, 0x8802)});
    EXPECT_EQ(Rows(List(d)),
              (std::vector<QStringList>{{"1", "Ombrix A20", "00:50:C2:11:22:05", "10.0.0.5"},
                                        {"2", "Ombrix V1", "00:50:C2:11:22:07", "10.0.0.7"}}));
    // The row with an address that is mapped already starts unchecked; the new one is checked
    // without any action by the user.
    EXPECT_EQ(Checks(d), (std::vector<bool>{true, false}));
    EXPECT_TRUE(SaveScreenshot(d, "add-ombrix.png"));
    Click(d, "m_ok");
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(Ports(), (std::vector<std::string>{"10.0.0.7 950/966 COM1", "10.0.0.5 950/966 COM2",
                                               "10.0.0.5 951/967 COM3"}));
  EXPECT_TRUE(fakes_.messages->shown.empty());
  EXPECT_EQ(fakes_.dialogs->opened, (std::vector<std::string>{"m_addds_form", "enum_form"}));
  EXPECT_EQ(fakes_.search.stops(), 1);
}

TEST_F(AddDialogTest, RefusalsLeaveTheListAlone) {
  list_.AddServerPort(Ip("10.0.0.5"), 951, 967);  // the second port of the A20
  const std::vector<FoundServer> found = {Server("Ombrix A20", "10.0.0.5", 5),
                                          Server("Ombrix V1", "10.0.0.9", 9),
                                          Server("Ombrix V1", "10.0.0.9", 10)};
  struct Case {
    std::vector<bool> checks;
    StrId refusal;
  };
  // Each row checks another set of the three servers. The last has both problems at once, a
  // repeated address and a port that exists, and the repeated address is the one reported.
  const Case cases[] = {{{false, false, false}, kStrNoServerSelected},
                        {{false, true, true}, kStrSameAddressSelected},  // the same address twice
                        {{true, false, false}, kStrAddressTakenAbort},   // one of its ports exists
                        {{true, true, true}, kStrSameAddressSelected}};
  for (const Case& c : cases) {
    fakes_.messages->shown.clear();
    const bool ok = RunAdd([&](Tm_addds_form& d) {
      Rescan(d, found);
      // Servers sharing an address are pointed out when listed.
      EXPECT_EQ(fakes_.messages->shown,
                Only(MessageKind::Warning, LoadStr(kStrDuplicateServerIps)));
      // Drops the warning from the rescan, so the check after RunAdd sees only what OK reported.
      fakes_.messages->shown.clear();
      // The A20 would take 950/966 and 951/967. One of the two being mapped is enough to leave it
      // unchecked.
      EXPECT_EQ(Checks(d), (std::vector<bool>{false, true, true}));
      for (int i = 0; i < 3; ++i) {
        List(d).topLevelItem(i)->setCheckState(0, c.checks[i] ? Qt::Checked : Qt::Unchecked);
      }
      Click(d, "m_ok");
      // A refusal keeps the dialog open for correction; RunAdd then returns false because it was
      // never accepted.
      EXPECT_TRUE(d.isVisible());
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(fakes_.messages->shown, Only(MessageKind::Error, LoadStr(c.refusal)));
    EXPECT_EQ(list_.ports.size(), 1u);
  }
}

TEST_F(AddDialogTest, SelectAllAndClearAll) {
  RunAdd([&](Tm_addds_form& d) {
    Rescan(d, {Server("Ombrix V1", "10.0.0.1", 1), Server("Ombrix V1", "10.0.0.2", 2)});
    // Clearing comes first because new servers start out checked; otherwise selecting all would
    // change nothing that could be seen.
    Click(d, "m_clearall");
    EXPECT_EQ(Checks(d), (std::vector<bool>{false, false}));
    Click(d, "m_selectall");
    EXPECT_EQ(Checks(d), (std::vector<bool>{true, true}));
  });
}

TEST_F(AddDialogTest, ManualEntryIsRememberedForTheNextOpening) {
  // Holds what RunAdd returns, whether the dialog closed with OK, so false is the expected value.
  const bool refused = RunAdd([&](Tm_addds_form& d) {
    Find<QRadioButton>(d, "m_input")->setChecked(true);
    EXPECT_FALSE(List(d).isEnabled());
    EXPECT_FALSE(Find<QPushButton>(d, "m_rescan")->isEnabled());
    EXPECT_TRUE(Find<QLineEdit>(d, "m_ip")->isEnabled());
    // The address ends in 255 and is turned down as invalid, although each of its four numbers
    // fits a byte.
    Find<QLineEdit>(d, "m_ip")->setText("192.168.1.255");
    Click(d, "m_ok");
    EXPECT_TRUE(d.isVisible());
  });
  EXPECT_FALSE(refused);
  EXPECT_EQ(fakes_.messages->shown, Only(MessageKind::Error, LoadStr(kStrInvalidIpAddress)));
  EXPECT_TRUE(lastInputManual_);  // cancelled in manual mode

  const bool added = RunAdd([&](Tm_addds_form& d) {
    EXPECT_TRUE(Find<QRadioButton>(d, "m_input")->isChecked());
    Find<QLineEdit>(d, "m_ip")->setText("192.168.1.20");
    // The command port is left at its default of 966. Four ports then count up side by side, 4001
    // to 4004 for data and 966 to 969 for commands.
    Find<QLineEdit>(d, "m_dataport")->setText("4001");
    Find<QLineEdit>(d, "m_port")->setText("4");
    EXPECT_TRUE(SaveScreenshot(d, "add-ombrix-manual.png"));
    Click(d, "m_ok");
  });
  ASSERT_TRUE(added);
  EXPECT_EQ(Ports(),
            (std::vector<std::string>{"192.168.1.20 4001/966 COM1", "192.168.1.20 4002/967 COM2",
                                      "192.168.1.20 4003/968 COM3", "192.168.1.20 4004/969 COM4"}));
}

TEST_F(AddDialogTest, HelpOpensTheHelpPage) {
  // The fixture's program directory is /opt/ombmap, to which HelpFile adds help/content.htm. The
  // fake desktop notes the path, so no viewer is started.
  RunAdd([&](Tm_addds_form& d) { Click(d, "m_help"); });
  EXPECT_EQ(fakes_.desktop->opened,
            std::vector<std::filesystem::path>{"/opt/ombmap/help/content.htm"});
}

class SearchDialogTest : public ::testing::Test {
 protected:
  std::unique_ptr<Tenum_form> Open() {
    // Factory() returns the function that makes a source, and the second pair of parentheses calls
    // it. The countdown runs on the fake clock and moves only when a test advances it.
    auto dialog = std::make_unique<Tenum_form>(fakes_.search.Factory()(), fakes_.clock.Clock());
    dialog->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return dialog;
  }
  // Moves the clock and lets the dialog's timer see it.
  void After(Tenum_form& dialog, int64_t ms) {
    fakes_.clock.Advance(ms);
    dialog.OnEnumTimer();
  }

  testing::FakeServices fakes_;
};

TEST_F(SearchDialogTest, ClosesFiveSecondsAfterTheLastNewServer) {
  const auto dialog = Open();
  EXPECT_EQ(dialog->windowTitle(), "Searching");
  EXPECT_EQ(fakes_.search.starts(), 1);
  auto* message = Find<QLabel>(*dialog, "m_enum_msg");
  // The clock stands at 3900 ms after this. The server is counted at 4000, which restarts the five
  // seconds, so the search ends at 9000 and not at 5000.
  After(*dialog, 3900);
  EXPECT_EQ(message->text(), "");
  // A late server (and one that is no Ombrix) at four seconds.
  fakes_.search.Deliver({Server("Camera", "10.0.0.2", 2), Server("Ombrix A20", "10.0.0.1", 1)});
  // The restart comes from the tick that first sees a higher count, not from the delivery. Camera
  // is dropped before it is counted, so the message says 1.
  After(*dialog, 100);
  EXPECT_EQ(message->text(), "Found 1 Ombrix(s), remain timeout = 5 second(s)");
  EXPECT_EQ(Rows(*Find<QTreeWidget>(*dialog, "m_enum_list")),
            (std::vector<QStringList>{{"1", "Ombrix A20", "00:50:C2:11:22:01", "10.0.0.1"}}));
  EXPECT_TRUE(SaveScreenshot(*dialog, "searching.png"));
  After(*dialog, 2000);
  EXPECT_EQ(message->text(), "Found 1 Ombrix(s), remain timeout = 3 second(s)");
  // 4900 ms make 4 whole seconds, which leaves 1. The next 100 ms complete the fifth and close the
  // dialog.
  After(*dialog, 2900);
  EXPECT_TRUE(dialog->isVisible());  // 4.9 s after the server
  After(*dialog, 100);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(fakes_.search.stops(), 1);
  ASSERT_EQ(dialog->Found().size(), 1u);
  EXPECT_EQ(dialog->Found()[0].modelName, "Ombrix A20");
}

TEST_F(SearchDialogTest, NoServerClosesAfterFiveSecondsWithAnEmptyMessage) {
  const auto dialog = Open();
  // 4999 ms count as 4 whole seconds, so 1 is left; a single millisecond more brings it to 0.
  After(*dialog, 4999);
  EXPECT_TRUE(dialog->isVisible());
  After(*dialog, 1);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(Find<QLabel>(*dialog, "m_enum_msg")->text(), "");
  EXPECT_TRUE(dialog->Found().empty());
}

TEST_F(SearchDialogTest, StopEndsTheSearchAndKeepsWhatWasFound) {
  const auto dialog = Open();
  fakes_.search.Deliver({Server("Ombrix V1", "10.0.0.1", 1)});
  // No timer tick lies between delivery and click, so Found() has to include servers that the
  // dialog never got to list.
  Click(*dialog, "m_stop_enum");
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(fakes_.search.stops(), 1);
  fakes_.search.Deliver({Server("Ombrix V1", "10.0.0.2", 2)});  // too late: not heard
  EXPECT_EQ(dialog->Found().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Secure port, file and about dialogs

TEST(SecureFormTest, OkOnlyForAnotherValidPortAfterTheQuestion) {
  testing::ScriptedMessages messages;
  Tsecure_form dialog(messages);
  // Set before show(), because the port in the edit at that moment is the one later entries are
  // compared with.
  dialog.SetPort(40001);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_EQ(dialog.windowTitle(), "Secure Setting");
  auto* edit = Find<QLineEdit>(dialog, "m_secure_port");
  auto* ok = Find<QPushButton>(dialog, "m_btn_ok");
  EXPECT_EQ(edit->text(), "40001");
  EXPECT_FALSE(ok->isEnabled());
  edit->setText("40002");
  EXPECT_TRUE(ok->isEnabled());
  // Going back to the first port turns OK off again: what counts is the value, not whether the
  // text was edited.
  edit->setText("40001");
  EXPECT_FALSE(ok->isEnabled());
  EXPECT_TRUE(SaveScreenshot(dialog, "secure-setting.png"));

  // Above 65535, the highest TCP port. The entry is checked before the question is asked, so asked
  // stays empty.
  edit->setText("70000");
  ok->click();
  EXPECT_EQ(messages.shown, Only(MessageKind::Error, LoadStr(kStrTcpPortRange)));
  EXPECT_TRUE(messages.asked.empty());
  // The last character is a letter, so the text is no whole number. It gets a message of its own,
  // which quotes the entry.
  edit->setText("4000l");
  ok->click();
  EXPECT_EQ(messages.shown.back().text, "'4000l' is not a valid integer value");
  EXPECT_TRUE(dialog.isVisible());

  edit->setText("40100");
  // One answer for each press of OK: the first declines the restart, the second agrees.
  messages.answers = {false, true};
  ok->click();  // Cancel: stays open
  EXPECT_TRUE(dialog.isVisible());
  ok->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Port(), 40100u);
  // The declined press is on record too, which shows that each attempt asks anew.
  EXPECT_EQ(messages.asked,
            (std::vector<Shown>{{MessageKind::Information, LoadStr(kStrRestartSecureService)},
                                {MessageKind::Information, LoadStr(kStrRestartSecureService)}}));
  EXPECT_EQ(messages.askedButtons.back(), UiMessages::Buttons::YesCancel);
}

TEST(AskFileFormTest, OkOnceAFileIsChosen) {
  testing::FakeFiles files;
  // Answers to the two presses of Browse, in order: a cancelled chooser, then a file whose
  // extension does not match the kind asked for.
  files.answers = {std::nullopt, std::filesystem::path("/tmp/exports/mapping.txt")};
  TFAskFileForm dialog(TFAskFileForm::kSave | TFAskFileForm::kIni, files);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_EQ(dialog.windowTitle(), "Select File");
  auto* ok = Find<QPushButton>(dialog, "m_okbtn");
  EXPECT_FALSE(ok->isEnabled());
  Click(dialog, "Browse");  // cancelled
  EXPECT_FALSE(ok->isEnabled());
  Click(dialog, "Browse");
  EXPECT_TRUE(ok->isEnabled());
  // The extension .txt has been replaced by .ini, and the label shows the corrected name too.
  EXPECT_EQ(dialog.FileName(), "/tmp/exports/mapping.ini");
  EXPECT_EQ(Find<QLabel>(dialog, "firmname")->text(), "/tmp/exports/mapping.ini");
  ASSERT_EQ(files.asked.size(), 2u);
  // The first part of each record tells saving from opening; it is true here because of kSave.
  EXPECT_TRUE(files.asked[0].first);
  EXPECT_EQ(files.asked[0].second, "COM Settings (*.ini);;All File (*.*)");
  EXPECT_TRUE(SaveScreenshot(dialog, "select-file.png"));
  ok->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);

  // A long name is shortened to fit the field.
  files.answers = {std::filesystem::path("/tmp/" + std::string(200, 'd') + "/mapping")};
  // Without kSave the chooser opens an existing file. The name has no extension this time, and
  // .ini is added.
  TFAskFileForm open(TFAskFileForm::kIni, files);
  open.show();
  Click(open, "Browse");
  EXPECT_FALSE(files.asked.back().first);
  EXPECT_EQ(open.FileName().filename(), "mapping.ini");
  const QString shown = Find<QLabel>(open, "firmname")->text();
  // The full path runs to more than 200 characters. Only the label is shortened, and it keeps the
  // end with the file name; FileName() still gives the path itself.
  EXPECT_LT(shown.size(), 100);
  EXPECT_TRUE(shown.endsWith("mapping.ini")) << shown.toStdString();
}

TEST(AboutBoxTest, NameVersionAndMaker) {
  TAboutBox about;
  about.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
  EXPECT_EQ(Find<QLabel>(about, "ProductName")->text(),
            "Product Name: Ombrix Zentra COM Driver Management");
  // The version is written out here, so this line has to change together with the one in the box.
  EXPECT_EQ(Find<QLabel>(about, "Version")->text(), "Version: 1.0.1 Build 07053011");
  // The maker's line is compared with the string table, so a new name there needs no change here.
  EXPECT_EQ(Find<QLabel>(about, "Copyright")->text(),
            QString::fromStdString(LoadStr(kStrCompanyLabel) + LoadStr(kStrCompanyName)));
  EXPECT_TRUE(SaveScreenshot(about, "about.png"));
  Click(about, "OKButton");
  EXPECT_FALSE(about.isVisible());
}

}  // namespace
}  // namespace vsp::manager::ui
