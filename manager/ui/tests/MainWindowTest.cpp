// The main window driven as a person would, offscreen, on a temporary root whose port devices
// are made by the stand-in setup program: start-up, the lists and their sorting, Remove, Undo,
// the settings of several ports, Add with and without activation, Apply with its progress
// window (also cancelled), export and import, Secure Setting, help, about and closing.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include "manager/apply/tests/ApplyFixture.h"
#include "manager/model/StringTable.h"
#include "manager/ui/AddDsForm.h"
#include "manager/ui/AskFileForm.h"
#include "manager/ui/FComSet.h"
#include "manager/ui/GFMain.h"
#include "manager/ui/LoadForm.h"
#include "manager/ui/SecureForm.h"
#include "manager/ui/tests/UiTestSupport.h"

// Runs a TGFMain window on a MappingSession whose registry hive and profile are seeded by the
// test, with messages, dialogs, the file chooser, the desktop and the service manager replaced by
// recording fakes. A test seeds the store, calls Open, queues the answers and dialog handlers it
// needs, then triggers an action and compares rows, status text, enabled actions and the fakes'
// logs. Answers and handlers must be queued before the trigger, because dialogs run inside it. The
// fakes and the store outlive a single window, so a second Open sees what the first one left. The
// last test swaps in the real setup program and a running driver host, so its ports appear as
// files.
extern char** environ;

namespace vsp::manager::ui {
namespace {

using manager::testing::Port;
using testing::Find;
using testing::Only;
using testing::SaveScreenshot;
using testing::Shown;
using Rows = std::vector<QStringList>;

// Records the restarts Secure Setting asks for.
class RestartRecorder : public service::ServiceManager {
 public:
  // Hands out no handle. What this class records comes from the start and stop calls alone, and
  // both of those report success.
  std::unique_ptr<service::ServiceHandle> OpenService(std::string_view) override { return nullptr; }
  bool StartService(std::string_view name) override {
    calls.push_back("start " + std::string(name));
    return true;
  }
  bool StopService(std::string_view name) override {
    calls.push_back("stop " + std::string(name));
    return true;
  }
  // Starts and stops share one list, so a test can check their order as well as their number.
  std::vector<std::string> calls;
};

// Watches for the progress window of an apply and acts on it while it is shown.
class ProgressWatch {
 public:
  // `act` runs once, on the window's thread, when `ready` holds for the shown progress window.
  ProgressWatch(std::function<bool(TLoadForm&)> ready, std::function<void(TLoadForm&)> act)
      : ready_(std::move(ready)), act_(std::move(act)) {
    // The timer ticks only while an event loop runs. An apply started by trigger() keeps one going
    // until it ends, so the watch has to exist before the trigger.
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* form = qobject_cast<TLoadForm*>(w);
        if (form == nullptr || !form->isVisible()) continue;
        // Each window is connected once. Without this check every 10 ms tick would add another
        // connection, and one progress step would be recorded many times. The connection captures
        // this watch, so the watch must outlive the windows it has found.
        if (!seen_.contains(form)) {
          seen_.insert(form);
          QObject::connect(form, &TLoadForm::progressChanged,
                           [this](int percent) { values.push_back(percent); });
        }
        if (!acted && ready_(*form)) {
          // Set before the callback runs, because a click or screenshot inside it can process
          // events and let the timer tick again. Setting it afterwards could run the callback a
          // second time.
          acted = true;
          act_(*form);
        }
      }
    });
    timer_.start();
  }
  std::vector<int> values;  // progress values seen after the window was found
  bool acted = false;

 private:
  std::function<bool(TLoadForm&)> ready_;
  std::function<void(TLoadForm&)> act_;
  QTimer timer_;
  QSet<QObject*> seen_;
};

class MainWindowTest : public manager::testing::ApplyTestBase {
 protected:
  void TearDown() override {
    // The window holds on to objects built from the session, and the session was built from the
    // hive and profile of the base fixture, so they are released in that order before the base
    // cleans up.
    window_.reset();
    mapping_.reset();
    ApplyTestBase::TearDown();
  }

  TGFMain& Open(WindowsGeneration generation = WindowsGeneration::NT6) {
    // The old window goes before the session it was built on is replaced. The returned reference
    // is therefore valid only until the next Open or TearDown.
    window_.reset();
    mapping_ = std::make_unique<MappingSession>(generation, *hive_, *profile_, Context());
    window_ = std::make_unique<TGFMain>(*mapping_, fakes_.Services(programDir_, &restarts_));
    window_->show();
    // Waits until the window is really on screen, since the mouse helpers aim at positions that
    // need a finished layout.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    return *window_;
  }
  // Three ports as an earlier apply left them: COM10 (data port 982), COM9 and COM2.
  void SeedThree() {
    // The seeding order differs from the COM order on purpose of the checks: by number the ports
    // are COM2, COM9, COM10, while by text COM10 would come first. A list that kept store order or
    // compared text would fail.
    SeedDevice("0000", 1, Port("10.0.0.1", 982, 998, 10));
    SeedDevice("0001", 2, Port("10.0.0.2", 4001, 966, 9));
    SeedDevice("0002", 3, Port("10.0.0.3", 950, 966, 2));
  }

  QAction* Action(const char* name) { return Find<QAction>(*window_, name); }
  // Gives the list of the current mode, which changes between standard and expert. Call it again
  // after a mode switch instead of keeping the reference.
  QTreeWidget& List() { return *window_->activeView(); }
  Rows ListRows() {
    Rows rows;
    for (int i = 0; i < List().topLevelItemCount(); ++i) {
      QStringList texts;
      for (int c = 0; c < List().columnCount(); ++c) texts << List().topLevelItem(i)->text(c);
      rows.push_back(texts);
    }
    return rows;
  }
  // The COM Port column, top to bottom.
  QStringList ComColumn() {
    QStringList coms;
    for (const QStringList& row : ListRows()) coms << row[1];
    return coms;
  }
  // Positions are zero-based display rows, so the same number can mean another port after sorting.
  // The earlier selection is dropped first.
  void Select(std::initializer_list<int> positions) {
    List().clearSelection();
    for (const int p : positions) List().topLevelItem(p)->setSelected(true);
  }
  QString Status() { return Find<QLabel>(*window_, "m_stat_panel")->text(); }
  bool Enabled(const char* action) { return Action(action)->isEnabled(); }
  void ClickHeader(int column) {
    QHeaderView* header = List().header();
    // Aims at the middle of the section, away from its edges, where a press would start resizing
    // the column instead of sorting.
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                    header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  }
  // The add dialog in manual mode, OK pressed.
  void AddManually(const char* ip, const char* dataPort, const char* count) {
    // The handler is queued first because the dialog opens and closes within the trigger below.
    // When this method returns, the add has finished, along with any activation the user agreed
    // to.
    fakes_.dialogs->handlers.push_back([=](QDialog& d) {
      Find<QRadioButton>(d, "m_input")->setChecked(true);
      Find<QLineEdit>(d, "m_ip")->setText(ip);
      Find<QLineEdit>(d, "m_dataport")->setText(dataPort);
      Find<QLineEdit>(d, "m_port")->setText(count);
      Find<QPushButton>(d, "m_ok")->click();
    });
    Action("m_act_add_wz")->trigger();
  }

  testing::FakeServices fakes_;
  RestartRecorder restarts_;
  std::unique_ptr<MappingSession> mapping_;
  std::unique_ptr<TGFMain> window_;
};

TEST_F(MainWindowTest, StartsWithTheStoreSortedByComNumber) {
  SeedThree();
  TGFMain& window = Open();
  EXPECT_EQ(window.windowTitle(), "Ombrix Zentra COM Driver Management");
  // Data port 950 pairs with control port 966, and 951 with 967, so 966 to 981 would be the
  // control ports of Port1 to Port16. That makes 982 the data port of Port17. Port 4001 lies
  // outside this scheme and gets no label.
  EXPECT_EQ(ListRows(), (Rows{{"1", "COM2", "10.0.0.3  950:966 (Port1)"},
                              {"2", "COM9", "10.0.0.2  4001:966"},
                              {"3", "COM10", "10.0.0.1  982:998 (Port17)"}}));
  EXPECT_EQ(List().headerItem()->text(2), "IP Address");
  EXPECT_EQ(List().header()->sortIndicatorSection(), 1);
  EXPECT_EQ(List().header()->sortIndicatorOrder(), Qt::AscendingOrder);
  EXPECT_EQ(List().topLevelItem(0)->foreground(1).color(), QColor(Qt::black));
  EXPECT_EQ(Status(), "Total COM Port - 3");

  // Nothing to apply yet; nothing selected to remove or set.
  for (const char* action : {"m_act_apply", "m_act_discard", "m_act_rev_target", "m_act_comset"}) {
    EXPECT_FALSE(Enabled(action)) << action;
  }
  Select({1});
  EXPECT_TRUE(Enabled("m_act_rev_target"));
  EXPECT_TRUE(Enabled("m_act_comset"));
  EXPECT_FALSE(Enabled("m_act_apply"));
  List().clearSelection();
  EXPECT_FALSE(Enabled("m_act_rev_target"));
  EXPECT_FALSE(Enabled("m_act_comset"));

  QStringList tools;
  // Separators become "|", so the comparison covers the grouping of the buttons as well as their
  // order.
  for (QAction* a : Find<QToolBar>(window, "m_tool_bar")->actions()) {
    tools << (a->isSeparator() ? "|" : a->iconText());
  }
  EXPECT_EQ(tools,
            (QStringList{"Exit", "|", "Add", "Remove", "|", "Apply", "Undo", "|", "Setting"}));
  QStringList menus;
  for (QAction* a : Find<QMenuBar>(window, "m_tool_bar_menu")->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{"&File", "&COM Mapping", "&View", "&Help"}));
  EXPECT_TRUE(
      Find<QMenu>(window, "ComMappingMenu")->actions().contains(Action("m_secure_setting")));
  EXPECT_TRUE(SaveScreenshot(window, "main-window.png"));

  Action("m_act_expert_mode")->trigger();
  EXPECT_EQ(List().objectName(), "m_expert_listview");
  EXPECT_FALSE(Find<QTreeWidget>(window, "m_stand_listview")->isVisible());
  // SeedThree writes no Ports entry for COM2, so the last column shows the default line settings.
  EXPECT_EQ(ListRows()[0], (QStringList{"1", "COM2", "10.0.0.3  950:966 (Port1)",
                                        "Hi-Performance, FIFO Enable, Fast Flush Enable",
                                        "9600, None, 8, 1, None flow"}));
  EXPECT_TRUE(SaveScreenshot(window, "main-window-expert.png"));
}

TEST_F(MainWindowTest, SecureSettingOnlyOnPlugAndPlayFamilies) {
  for (const auto& [generation, enabled] :
       std::vector<std::pair<WindowsGeneration, bool>>{{WindowsGeneration::NT6, true},
                                                       {WindowsGeneration::NT5, true},
                                                       {WindowsGeneration::NT4, false},
                                                       {WindowsGeneration::Win9x, false}}) {
    // Each round replaces both session and window, so the generation is the only thing that
    // differs between the checks.
    Open(generation);
    EXPECT_EQ(Enabled("m_secure_setting"), enabled) << GenerationName(generation);
  }
}

TEST_F(MainWindowTest, SortingByTheColumnHeaders) {
  SeedThree();
  // Gives COM9 a Parameter text of its own. COM2 and COM10 keep equal texts, so the clicks below
  // also show how ties are ordered.
  profile_->WriteString("Ports", "COM9:", "19200,e,7,1.5,x");
  Open();
  Action("m_act_expert_mode")->trigger();
  ClickHeader(4);  // Parameter, ascending: "19200..." before "9600..."
  EXPECT_EQ(ComColumn(), (QStringList{"COM9", "COM2", "COM10"}));
  EXPECT_EQ(ListRows()[0][0], "1");  // renumbered in display order
  ClickHeader(4);
  // The reversed order moves COM9 to the end, but the tied COM2 and COM10 stay in ascending COM
  // order. A plain reversal of the previous rows would have put COM10 first.
  EXPECT_EQ(ComColumn(), (QStringList{"COM2", "COM10", "COM9"}));
  EXPECT_EQ(List().header()->sortIndicatorOrder(), Qt::DescendingOrder);
  ClickHeader(0);  // "No" changes nothing
  EXPECT_EQ(ComColumn(), (QStringList{"COM2", "COM10", "COM9"}));
  EXPECT_EQ(List().header()->sortIndicatorSection(), 4);
  EXPECT_EQ(List().header()->sortIndicatorOrder(), Qt::DescendingOrder);
  EXPECT_EQ(window_->sortState().sortColumn(), 4);

  // The standard list has no Parameter column: it sorts by COM Port, ascending.
  Action("m_act_stand_mode")->trigger();
  EXPECT_EQ(ComColumn(), (QStringList{"COM2", "COM9", "COM10"}));
  EXPECT_EQ(List().header()->sortIndicatorSection(), 1);
  EXPECT_EQ(List().header()->sortIndicatorOrder(), Qt::AscendingOrder);
  ClickHeader(1);
  // The list was already sorted by this column, so the click turns the direction round instead of
  // choosing a new column.
  EXPECT_EQ(ComColumn(), (QStringList{"COM10", "COM9", "COM2"}));
  ClickHeader(2);  // by address text
  // Addresses ending in 1, 2 and 3 belong to COM10, COM9 and COM2, so ascending address order
  // gives the same rows as descending COM order.
  EXPECT_EQ(ComColumn(), (QStringList{"COM10", "COM9", "COM2"}));
  EXPECT_EQ(ListRows()[2], (QStringList{"3", "COM2", "10.0.0.3  950:966 (Port1)"}));
}

TEST_F(MainWindowTest, RemoveThenUndo) {
  SeedThree();
  Open();
  Select({1});
  Action("m_act_rev_target")->trigger();
  EXPECT_EQ(ComColumn(), (QStringList{"COM2", "COM10"}));
  EXPECT_EQ(Status(), "Total COM Port - 2");
  EXPECT_TRUE(Enabled("m_act_apply"));
  EXPECT_TRUE(Enabled("m_act_discard"));
  EXPECT_FALSE(Enabled("m_act_rev_target"));  // the selection went with the row

  // Only the first question is answered No. Once the queue is empty the fake answers Yes, which is
  // why the second Undo goes through.
  fakes_.messages->answers = {false};
  Action("m_act_discard")->trigger();  // Cancel
  EXPECT_EQ(ComColumn(), (QStringList{"COM2", "COM10"}));
  Action("m_act_discard")->trigger();
  EXPECT_EQ(fakes_.messages->asked,
            (std::vector<Shown>{{MessageKind::Information, LoadStr(kStrDiscardChanges)},
                                {MessageKind::Information, LoadStr(kStrDiscardChanges)}}));
  EXPECT_EQ(fakes_.messages->askedButtons[0], UiMessages::Buttons::YesCancel);
  EXPECT_EQ(ComColumn(), (QStringList{"COM2", "COM9", "COM10"}));
  EXPECT_EQ(Status(), "Total COM Port - 3");
  EXPECT_FALSE(Enabled("m_act_apply"));
  EXPECT_FALSE(Enabled("m_act_discard"));
}

TEST_F(MainWindowTest, CtrlASelectsEveryRowAndADoubleClickOpensTheSettings) {
  SeedThree();
  Open();
  List().setFocus();
  QTest::keyClick(&List(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(List().selectedItems().size(), 3);
  EXPECT_TRUE(Enabled("m_act_comset"));

  // Ctrl+C is the settings' shortcut, not the list's copy.
  QString selection;
  // The label is read inside the handler, while the dialog is open. The handler presses no button,
  // so the dialog ends as cancelled.
  const auto readSelection = [&](QDialog& d) { selection = Find<QLabel>(d, "m_sel_port")->text(); };
  fakes_.dialogs->handlers.push_back(readSelection);
  QTest::keyClick(&List(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(selection, "3 Port(s) Selected. 1st port is Port 1");

  fakes_.dialogs->handlers.push_back(readSelection);
  QTreeWidgetItem* row = List().topLevelItem(1);
  // A double click is a click followed by the double-click event.
  const QPoint at = List().visualItemRect(row).center();
  QTest::mouseClick(List().viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(List().viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(fakes_.dialogs->opened, (std::vector<std::string>{"FComSet", "FComSet"}));
  // The first click replaced the selection of three rows with this one, and row index 1 carries
  // number 2.
  EXPECT_EQ(selection, "1 Port(s) Selected. 1st port is Port 2");
  EXPECT_FALSE(Enabled("m_act_apply"));  // cancelled: nothing changed
}

TEST_F(MainWindowTest, SettingsOfThreePortsNumberThemInListOrder) {
  SeedThree();
  // Marks COM6 as taken, to show that numbering from COM5 runs straight through a number in use
  // instead of skipping it.
  SetComInUse(6);
  Open();
  Select({0, 1, 2});
  fakes_.dialogs->handlers.push_back([](QDialog& d) {
    auto* com = Find<QComboBox>(d, "m_com_num");
    // Item index n stands for COM n+1, so index 5 is COM6 and index 4, chosen next, is COM5.
    EXPECT_EQ(com->itemText(5), "COM6 (in use)");
    com->setCurrentIndex(4);  // COM5, auto-enumerated
    Find<QPushButton>(d, "m_ok")->click();
  });
  Action("m_act_comset")->trigger();
  // The three ports get consecutive numbers from the chosen one in display order: COM2 becomes
  // COM5, COM9 becomes COM6 and COM10 becomes COM7. The star marks a change not yet applied.
  EXPECT_EQ(ListRows(), (Rows{{"1", "COM5 *", "10.0.0.3  950:966 (Port1)"},
                              {"2", "COM6 *", "10.0.0.2  4001:966"},
                              {"3", "COM7 *", "10.0.0.1  982:998 (Port17)"}}));
  EXPECT_TRUE(Enabled("m_act_apply"));
  EXPECT_TRUE(mapping_->list().IsComAssigned(6));
  EXPECT_FALSE(mapping_->list().IsComAssigned(1));
}

TEST_F(MainWindowTest, AddedPortsStayPendingInBlueUntilApplied) {
  Open();
  fakes_.messages->answers = {false};  // not now
  AddManually("10.0.0.20", "4001", "2");
  EXPECT_EQ(fakes_.messages->asked, (Only(MessageKind::Information, LoadStr(kStrActivateNow))));
  EXPECT_EQ(fakes_.messages->askedButtons[0], UiMessages::Buttons::YesNo);
  EXPECT_EQ(ComColumn(), (QStringList{"COM1 +", "COM2 +"}));
  EXPECT_EQ(List().topLevelItem(1)->foreground(2).color(), QColor(Qt::blue));
  EXPECT_EQ(Status(), "Total COM Port - 2");
  EXPECT_TRUE(Enabled("m_act_apply"));
  // Declining activation leaves the ports in the list alone; the setup program has not been run
  // for them.
  EXPECT_TRUE(SetupLog().empty());
  EXPECT_TRUE(SaveScreenshot(*window_, "main-window-pending.png"));

  // The condition never holds, so this watch takes no action and just collects progress values.
  ProgressWatch watch([](TLoadForm&) { return false; }, [](TLoadForm&) {});
  Action("m_act_apply")->trigger();  // kStrCloseBeforeApply: Yes
  EXPECT_EQ(fakes_.messages->asked.back(),
            (Shown{MessageKind::Information, LoadStr(kStrCloseBeforeApply)}));
  EXPECT_EQ(fakes_.messages->shown.back(),
            (Shown{MessageKind::Information, LoadStr(kStrAppliedChangeMode)}));
  EXPECT_EQ(SetupLog(),
            (std::vector<std::string>{"1|VSPLINKPort001|" + Inf(), "1|VSPLINKPort002|" + Inf()}));
  EXPECT_EQ(ComColumn(), (QStringList{"COM1", "COM2"}));
  EXPECT_EQ(List().topLevelItem(0)->foreground(1).color(), QColor(Qt::black));
  EXPECT_FALSE(Enabled("m_act_apply"));
  EXPECT_FALSE(Enabled("m_act_discard"));
  // Stops the test here when nothing was recorded, because back() on an empty vector is undefined.
  ASSERT_FALSE(watch.values.empty());
  EXPECT_EQ(watch.values.back(), 100);
  // Progress may repeat a value but must not go back.
  EXPECT_TRUE(std::is_sorted(watch.values.begin(), watch.values.end()));
}

TEST_F(MainWindowTest, CancelInTheProgressWindowFailsTheApply) {
  Configure("hang=1\n");
  Open();
  const auto pidFile = root_ / "fake-setup.pid";
  ProgressWatch watch(
      [&](TLoadForm& form) {
        // Waits for both the program's pid file and the 25% step, so the cancel arrives while the
        // setup program is running and not before it starts.
        return std::filesystem::exists(pidFile) &&
               Find<QLabel>(form, "m_step")->text() == "processing ... 25%";
      },
      [&](TLoadForm& form) {
        EXPECT_EQ(form.windowTitle(), "Processing");
        EXPECT_EQ(Find<QProgressBar>(form, "m_load_step")->value(), 25);
        EXPECT_TRUE(SaveScreenshot(form, "processing.png"));
        form.close();  // no close box: it stays
        QTest::keyClick(&form, Qt::Key_Escape);
        EXPECT_TRUE(form.isVisible());
        Find<QPushButton>(form, "Button1")->click();
      });
  // With no answer queued the activation question gets Yes, so the whole apply, including the
  // cancel by the watch, happens inside this call.
  AddManually("10.0.0.30", "950", "1");  // kStrActivateNow: Yes, activate now
  EXPECT_TRUE(watch.acted);
  EXPECT_EQ(fakes_.messages->shown.back(), (Shown{MessageKind::Error, LoadStr(kStrApplyFailed)}));
  EXPECT_TRUE(ListRows().empty());  // the system's real state
  EXPECT_EQ(Status(), "Total COM Port - 0");
  // A failed apply leaves the change state set, although the list has been read again and is
  // empty.
  EXPECT_TRUE(Enabled("m_act_apply"));
}

TEST_F(MainWindowTest, ExportAndImportThroughTheFileDialog) {
  Open();
  fakes_.messages->answers = {false};
  AddManually("10.0.0.40", "950", "2");
  const auto file = root_ / "mapping";
  // Prepares one export or import: the path the file chooser will return, and a handler that
  // presses Browse and then OK. It must be called again before each of the two actions.
  const auto chooseFile = [&] {
    fakes_.files->answers.push_back(file);
    fakes_.dialogs->handlers.push_back([](QDialog& d) {
      Find<QPushButton>(d, "Browse")->click();
      Find<QPushButton>(d, "m_okbtn")->click();
    });
  };
  chooseFile();
  Action("m_act_export")->trigger();
  EXPECT_EQ(fakes_.messages->shown.back(),
            (Shown{MessageKind::Information, LoadStr(kStrExportOk)}));
  // The chosen name had no extension, and the export added ".ini". The import below is given the
  // same bare name.
  ASSERT_TRUE(std::filesystem::exists(root_ / "mapping.ini"));
  EXPECT_TRUE(fakes_.files->asked[0].first);  // saving

  // Nothing was applied, so Undo empties the list and the rows seen after the import can come only
  // from the file.
  Action("m_act_discard")->trigger();
  EXPECT_TRUE(ListRows().empty());
  EXPECT_FALSE(Enabled("m_act_apply"));
  chooseFile();
  Action("m_act_import")->trigger();
  EXPECT_FALSE(fakes_.files->asked[1].first);  // opening
  EXPECT_EQ(fakes_.messages->shown.back(),
            (Shown{MessageKind::Information, LoadStr(kStrImportOk)}));
  // A count of 2 from data port 950 gives 950 and 951, each with a control port 16 higher.
  EXPECT_EQ(ListRows(), (Rows{{"1", "COM1 +", "10.0.0.40  950:966 (Port1)"},
                              {"2", "COM2 +", "10.0.0.40  951:967 (Port2)"}}));
  EXPECT_TRUE(Enabled("m_act_apply"));
  EXPECT_EQ(Status(), "Total COM Port - 2");

  // An empty list exports nothing and asks for no file.
  Action("m_act_discard")->trigger();
  // The log still holds the earlier dialogs, so the check compares its size before and after.
  const size_t dialogs = fakes_.dialogs->opened.size();
  Action("m_act_export")->trigger();
  EXPECT_EQ(fakes_.dialogs->opened.size(), dialogs);
}

TEST_F(MainWindowTest, SecureSettingWritesThePortAndRestartsTheService) {
  SetDword(kDriverParametersKeyPath, "SecureTCPPort", 40001);
  Open();
  fakes_.dialogs->handlers.push_back([](QDialog&) {});  // cancelled
  Action("m_secure_setting")->trigger();
  EXPECT_TRUE(restarts_.calls.empty());

  fakes_.dialogs->handlers.push_back([](QDialog& d) {
    auto* edit = Find<QLineEdit>(d, "m_secure_port");
    EXPECT_EQ(edit->text(), "40001");
    edit->setText("40100");
    Find<QPushButton>(d, "m_btn_ok")->click();
  });
  Action("m_secure_setting")->trigger();
  EXPECT_EQ(fakes_.messages->asked.back(),
            (Shown{MessageKind::Information, LoadStr(kStrRestartSecureService)}));
  // The new port must reach both the stored value and the copy held by the open session.
  EXPECT_EQ(Dword(kDriverParametersKeyPath, "SecureTCPPort"), 40100u);
  EXPECT_EQ(mapping_->list().secureTcpPort, 40100u);
  EXPECT_EQ(restarts_.calls, (std::vector<std::string>{"stop lksecsvc", "start lksecsvc"}));
}

TEST_F(MainWindowTest, ClosingWithChangesOffersToApplyThem) {
  // No comes first and leaves the device stored; Yes then removes it, so the last Open below
  // starts from an empty store.
  for (const bool apply : {false, true}) {
    SCOPED_TRACE(apply ? "Yes" : "No");
    SeedDevice("0000", 1, Port("10.0.0.1", 950, 966, 3));
    // Drops the log of the previous round, so the count below covers this round alone. Removing a
    // file that does not exist is no error.
    std::filesystem::remove(root_ / "setup.log");
    Open();
    Select({0});
    Action("m_act_rev_target")->trigger();
    fakes_.messages->asked.clear();
    fakes_.messages->answers = {apply};
    window_->close();
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(fakes_.messages->asked, (Only(MessageKind::Warning, LoadStr(kStrSaveAndExit))));
    EXPECT_EQ(SetupLog().size(), apply ? 1u : 0u);
    EXPECT_EQ(Devices().empty(), apply);
  }
  // Without changes nothing is asked.
  Open();
  fakes_.messages->asked.clear();
  window_->close();
  EXPECT_TRUE(fakes_.messages->asked.empty());
}

TEST_F(MainWindowTest, HelpAndAbout) {
  Open();
  Action("m_act_online_help")->trigger();
  EXPECT_EQ(fakes_.desktop->opened,
            std::vector<std::filesystem::path>{programDir_ / "help" / "content.htm"});
  Action("m_act_about")->trigger();
  // No handler was queued: the fake records the name of the dialog even so.
  EXPECT_EQ(fakes_.dialogs->opened, std::vector<std::string>{"AboutBox"});
}

// The real driver host on the test's root, with its ttys in `dev`.
class HostProcess {
 public:
  HostProcess(const std::filesystem::path& root, const std::filesystem::path& dev)
      : socket_(root.parent_path() / (root.filename().string() + "-run") / "vsplinkd.sock") {
    // These strings need names of their own, because argv keeps pointers into them until the spawn
    // has returned.
    const std::string rootArg = root.string();
    const std::string devArg = dev.string();
    const std::string socketArg = socket_.string();
    const char* argv[] = {VSPLINKD_PATH,  "--root",   rootArg.c_str(),   "--dev-dir",
                          devArg.c_str(), "--socket", socketArg.c_str(), nullptr};
    if (posix_spawn(&pid_, VSPLINKD_PATH, nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      // Marks that there is no child, so the destructor sends no signal. A kill with pid -1 would
      // go to every process the user may signal.
      pid_ = -1;
      return;
    }
    // Waits up to 200 times 50 ms, about 10 seconds, for the host to create its socket. Running
    // out of time is not reported here, so the caller checks that the socket exists.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HostProcess() {
    // Waiting after the signal reaps the child and makes sure the host has gone before its socket
    // folder is deleted.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The overload with an error code does not throw on a file system error, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(socket_.parent_path(), ignored);
  }
  // Tells that the spawn succeeded, not that the process is still alive.
  bool Running() const { return pid_ > 0; }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  std::filesystem::path socket_;  // in a folder of its own beside the root
  pid_t pid_ = -1;
};

// Polls for about 10 seconds and checks once more after the last pause, so a condition met during
// that pause still counts.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

TEST_F(MainWindowTest, ApplyStartsAndRemovesRealPortsThroughTheHost) {
  std::filesystem::remove(programDir_ / "trpnpupg");
  std::filesystem::create_symlink(TRPNPUPG_PATH, programDir_ / "trpnpupg");
  const std::filesystem::path dev = root_ / "dev";
  HostProcess host(root_, dev);
  ASSERT_TRUE(host.Running());
  ASSERT_TRUE(std::filesystem::exists(host.socket()));

  Open();
  fakes_.messages->answers = {false};  // not now
  AddManually("127.0.0.1", "4001", "2");
  {
    ProgressWatch watch([](TLoadForm&) { return false; }, [](TLoadForm&) {});
    Action("m_act_apply")->trigger();
    EXPECT_EQ(fakes_.messages->shown.back(),
              (Shown{MessageKind::Information, LoadStr(kStrAppliedChangeMode)}));
    ASSERT_FALSE(watch.values.empty());
    EXPECT_EQ(watch.values.back(), 100);
  }
  for (const char* com : {"COM1", "COM2"}) {
    // exists() follows links, so a link whose target is missing does not count as a started port.
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(dev / com); })) << com;
  }

  Select({0, 1});
  Action("m_act_rev_target")->trigger();
  Action("m_act_apply")->trigger();
  EXPECT_EQ(fakes_.messages->shown.back().kind, MessageKind::Information);
  for (const char* com : {"COM1", "COM2"}) {
    // is_symlink() looks at the link itself. A link left behind with its target gone would still
    // fail here, which exists() would miss.
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::is_symlink(dev / com); })) << com;
  }
  EXPECT_TRUE(Devices().empty());
}

}  // namespace
}  // namespace vsp::manager::ui
