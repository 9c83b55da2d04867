// CTestBedDlg: the test bed's one dialog. It hosts the video control, hands it the connection
// options, drives pan/tilt/zoom, presets, recording, snapshots, CGI commands, audio post and
// rotation, and shows what the control reports through its events. It talks to the control only
// through COmbrixSDK, by dispatch id.
//
// Controls carry their resource number (ControlIds.h) as the "controlId" property and are laid
// out by Qt layouts; the control keeps the template's place and size, in dialog units of the
// dialog's font, and takes all the dialog's growth.
#pragma once

#include <QDialog>
#include <QRect>
#include <array>
#include <map>
#include <memory>
#include <string>

#include "testbed/core/ControlIds.h"
#include "testbed/core/Dispatch.h"
#include "testbed/dialog/DialogServices.h"
#include "testbed/sdk/OmbrixSDK.h"

class QAbstractButton;
class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vsp::testbed {

class CIpAddressCtrl;

// The about box: dialog 100.
class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

class CTestBedDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int IDD = 102;
  static constexpr int IDM_ABOUTBOX = 0x10;

  // Hosts `control` (which must not be null) in the dialog.
  CTestBedDlg(std::unique_ptr<IHostedControl> control, TestBedServices services = {},
              QWidget* parent = nullptr);
  ~CTestBedDlg() override;

  COmbrixSDK& sdk() { return *sdk_; }
  // A control of the dialog by its resource number; null when there is none.
  QWidget* Control(int id) const;
  template <class T>
  T* ControlAs(int id) const {
    return qobject_cast<T*>(Control(id));
  }
  // The entry the dialog adds to its window menu (shown by a right click on the dialog).
  QAction* aboutAction() const { return aboutAction_; }

  // The dialog's unit in pixels for a rectangle in dialog units.
  QRect MapDialogRect(const QRect& units) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // Everything the dialog reads from its fields, as dialog data exchange from the window gives it.
  struct Fields {
    std::string serverIp, userName, password, httpPortText;
    int16_t protocol = 1;
    int16_t mediaType = 0;
    int32_t codecType = 0;  // 0: no codec radio checked
    std::string channelIdText, streamIdText;
    int deInterlace = 0, decodeAV = 0, forceGDI = 0, motionEditMode = 0, userAuthDialog = 0;
    std::string videoAddress, audioAddress, interfaceAddress, videoPortText, audioPortText;
    std::string onvifMediaServiceUri, onvifProfileToken, onvifStreamUri;
  };
  Fields ReadFields() const;

  // The controls, group by group, in the dialog's tab order; then their places and handlers.
  class Builder;
  void CreateControls();
  void CreateConnectionGroup(Builder& make);
  void CreateProtocolGroup(Builder& make, QGroupBox* connection, QHBoxLayout* kinds);
  void CreateMediaAndCodecGroups(Builder& make, QGroupBox* connection, QHBoxLayout* kinds);
  void CreateMulticastGroup(Builder& make);
  void CreateOnvifGroup(Builder& make);
  void CreatePtzGroup(Builder& make);
  void CreatePresetGroup(Builder& make);
  void CreateRecordGroup(Builder& make);
  void CreateHttpCmdGroup(Builder& make);
  void CreateStatusGroup(Builder& make);
  void CreateRotateGroup(Builder& make);
  void LayOutColumns(Builder& make);
  void ConnectHandlers();
  void CreateMenuActions();
  void SinkEvents();
  void InitDialog();

  // Handlers of the controls.
  void OnConnect();
  void OnRecord();
  void OnBrowseFolder();
  void OnSaveSnapshot();
  void OnSaveNewFrame();
  void OnHttpCommand(const char* verb);
  void OnAudioPost();
  void OnGetPresetName();
  void OnGoPreset();
  void OnSetPreset();
  void OnPresetSelected();
  void OnProtocolChanged();
  void OnPtzButton(int id, bool pressed);
  void OnAbout();

  // Reactions to the control's events.
  void OnConnectionStateChanged(int16_t state);
  void OnRecordStatus(int32_t status);
  void OnFrameRate(int32_t rate);
  void OnDigitalIO(int32_t inputs, int32_t outputs);
  void OnNewFrame(int32_t size, bool video, const VarRef& data);

  void ShowMessage(IMessageBoxes::Icon icon, const QString& text);
  std::string Text(int id) const;
  std::string Address(int id) const;
  int16_t Speed(int comboId) const;
  std::string TimeName() const;
  // Shows what a failing control call reported, when it raised an exception.
  void OnControlError(DispId id, DispKind kind, const DispResult& result);

  TestBedServices services_;
  COmbrixSDK* sdk_ = nullptr;
  std::map<int, QWidget*> controls_;
  QGroupBox* multicast_ = nullptr;  // the Multicast group, enabled for Continuous Multicast Push
  QButtonGroup* protocolGroup_ = nullptr;
  QButtonGroup* mediaGroup_ = nullptr;
  QButtonGroup* codecGroup_ = nullptr;
  QButtonGroup* rotateGroup_ = nullptr;
  QAction* aboutAction_ = nullptr;
  QAction* closeAction_ = nullptr;
  std::unique_ptr<QSettings> ownSettings_;

  QFont dialogFont_;
  int baseX_ = 6, baseY_ = 13;  // dialog base units of the dialog's font
  int audioPost_ = 0;           // 0 off, 1 on
  DispValue lastFrame_;         // the last frame the control delivered
  int32_t lastFrameSize_ = 0;
};

}  // namespace vsp::testbed
