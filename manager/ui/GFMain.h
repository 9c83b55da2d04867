// TGFMain: the manager's main window. It shows the working list of mapped ports in the standard
// or the expert list, offers the actions that edit, apply, undo, import and export the mapping,
// and loads the mapping when first shown and offers to apply pending changes when closed.
#pragma once

#include <QMainWindow>

#include "manager/apply/Session.h"
#include "manager/ui/ListSort.h"
#include "manager/ui/ManagerServices.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QMenuBar;
class QStatusBar;
class QToolBar;
class QTreeWidget;

namespace vsp::manager::ui {

class TAboutBox;
class Tsecure_form;

class TGFMain : public QMainWindow {
  Q_OBJECT

 public:
  TGFMain(MappingSession& session, ManagerServices services, QWidget* parent = nullptr);
  ~TGFMain() override;

  QTreeWidget* activeView() const { return activeView_; }
  const ListSortState& sortState() const { return sort_; }
  bool unchanged() const { return session_.unchanged(); }

  // The actions' handlers.
  void OnAdd();
  void OnRemove();
  void OnComSet();
  void OnApply();
  void OnUndo();
  void OnExport();
  void OnImport();
  void OnStandardMode();
  void OnExpertMode();
  void OnOnlineHelp();
  void OnAbout();
  void OnSecureSetting();

  // A click on a column header of the active list.
  void OnHeaderClicked(int column);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void MakeActions();
  void MakeMenusAndToolBar();
  QTreeWidget* MakeView(const char* name, bool expert);

  // Rebuilds the active list from the model's rows.
  void FillList();
  void UpdateStatusBar();
  // Enables the actions that depend on the selection and on `unchanged`.
  void UpdateActions();
  void ShowSortMarkAndSort();
  // Selected rows (model row indices) in list order.
  std::vector<size_t> SelectedRows() const;
  void ReloadAndShow();
  void SetUnchanged(bool unchanged);
  void ShowView(bool expert);

  MappingSession& session_;
  ManagerServices services_;
  ListSortState sort_;
  bool lastInputManual_ = false;
  bool shownOnce_ = false;

  QAction* m_act_add_wz;
  QAction* m_act_rev_target;
  QAction* m_act_comset;
  QAction* m_act_apply;
  QAction* m_act_discard;
  QAction* m_act_export;
  QAction* m_act_import;
  QAction* m_act_exit;
  QAction* m_act_stand_mode;
  QAction* m_act_expert_mode;
  QAction* m_act_online_help;
  QAction* m_act_about;
  QAction* m_secure_setting;
  QActionGroup* viewModes_;
  QMenuBar* m_tool_bar_menu;
  QToolBar* m_tool_bar;
  QMenu* m_popup_menu;
  QTreeWidget* m_stand_listview;
  QTreeWidget* m_expert_listview;
  QTreeWidget* activeView_;
  QStatusBar* m_stat_bar;
  QLabel* statusPanel_;
  TAboutBox* aboutBox_;
  Tsecure_form* secureForm_;
};

}  // namespace vsp::manager::ui
