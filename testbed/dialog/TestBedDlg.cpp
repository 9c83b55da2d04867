/*
 * Drives one hosted video control from a dialog of fields and buttons. Builder makes the widgets
 * and files those with a resource number in controls_, where the handlers find them again through
 * Control and ControlAs. Field values reach the control when a button needs them, a few of them at
 * once on each edit; the control's events come back through the sinks and update the display. The
 * constructor keeps a fixed order: services, font units, control, widgets, sinks and then the
 * default values.
 */
#include "testbed/dialog/TestBedDlg.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWidgetItem>
#include <algorithm>
#include <ctime>
#include <functional>

#include "testbed/core/ControlMembers.h"
#include "testbed/core/DialogRules.h"
#include "testbed/core/NewFile.h"
#include "testbed/dialog/IpAddressCtrl.h"

namespace vsp::testbed {

namespace {

// The dialog template's size and the control's place, in dialog units.
constexpr QSize kDialogUnits(565, 567);
// The x and y of this place also become the dialog's outer margins in LayOutColumns, and x the gap
// between its columns, so a change here moves more than the control.
constexpr QRect kControlUnits(7, 7, 300, 249);

// OnRecord compares the button's text with this string to tell whether to start or stop, so the
// button must be given exactly these two texts.
const char* const kStartRecordText = "Start Record";
const char* const kStopRecordText = "Stop Record";
const char* const kStartAudioPostText = "Start AudioPost";
const char* const kStopAudioPostText = "Stop AudioPost";
const char* const kPresetFirstText = "Please GetPresetName First !!";
const char* const kCommandSentText = "Command sent successfully";

// The direction buttons' cells in the PTZ group's grid of half rows.
struct PtzPlace {
  int id;
  const char* name;
  // Rows count half buttons, and a button covers its row and the next one: Up takes rows 0 and 1,
  // Zoom In rows 1 and 2, Left and Right rows 2 and 3.
  int row, column;
};
// Each id in kPtzButtons needs an entry here, since CreatePtzGroup uses the result of its search
// directly.
constexpr PtzPlace kPtzPlaces[] = {
    {IDC_UP, "m_up", 0, 1},     {IDC_LEFT, "m_left", 2, 0},      {IDC_RIGHT, "m_right", 2, 2},
    {IDC_DOWN, "m_down", 4, 1}, {IDC_ZOOM_IN, "m_zoomIn", 1, 3}, {IDC_ZOOM_OUT, "m_zoomOut", 3, 3},
};

// The control's cell: it asks for the template's size and takes whatever room the dialog gives.
class ControlCell : public QWidgetItem {
 public:
  ControlCell(QWidget* control, QSize size) : QWidgetItem(control), size_(size) {}
  QSize sizeHint() const override { return size_; }
  // A minimum of zero lets the video area give way when the dialog is made smaller; the widget's
  // own minimum would otherwise limit how far the dialog can shrink.
  QSize minimumSize() const override { return {0, 0}; }
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal | Qt::Vertical; }

 private:
  QSize size_;
};

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("CAboutDlg");
  setProperty("controlId", 100);
  setWindowTitle("About TestBed");
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel("ombtestbed Version 1.0", this);
  text->setObjectName("version");
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("IDOK");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(text);
  layout->addWidget(ok, 0, Qt::AlignRight);
}

CTestBedDlg::CTestBedDlg(std::unique_ptr<IHostedControl> control, TestBedServices services,
                         QWidget* parent)
    : QDialog(parent), services_(std::move(services)) {
  // A service that the caller left null is replaced by the desktop's own, so the rest of the class
  // uses messages, folders, modal, settings and clock without testing them.
  if (!services_.messages) services_.messages = &DesktopMessageBoxes();
  if (!services_.folders) services_.folders = &DesktopFolderBrowser();
  if (!services_.modal) services_.modal = &DesktopModalRunner();
  if (!services_.settings) {
    // Held in a member because services_.settings is a plain pointer and needs the object to live
    // as long as the dialog.
    ownSettings_ = std::make_unique<QSettings>();
    services_.settings = ownSettings_.get();
  }
  if (!services_.clock) services_.clock = [] { return QDateTime::currentDateTime(); };

  setObjectName("CTestBedDlg");
  setProperty("controlId", IDD);
  setWindowTitle("ombtestbed");
  setSizeGripEnabled(true);

  // The dialog's font gives its units, as a dialog template's font does.
  dialogFont_ = QApplication::font();
  // Must come before the measuring below, as the sizes given in dialog units are derived from this
  // font's metrics. Child widgets made later inherit the font from the dialog.
  dialogFont_.setPixelSize(11);
  setFont(dialogFont_);
  const QFontMetrics fm(dialogFont_);
  const int alphabet = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // Average letter width, rounded to the nearest pixel. The 52 letters divided by 26 give twice
  // the average, and adding 1 before halving rounds it: 338 pixels give 13, then 14 / 2 = 7 for a
  // true average of 6.5.
  baseX_ = (alphabet / 26 + 1) / 2;
  baseY_ = fm.height();

  sdk_ = new COmbrixSDK(this);
  sdk_->setObjectName("m_sdk");
  sdk_->setProperty("controlId", IDC_OMBRIXSDK);
  controls_[IDC_OMBRIXSDK] = sdk_;
  // Set before Create, so that the handler is already in place while the control is being set up.
  sdk_->SetErrorHandler(
      [this](DispId id, DispKind kind, const DispResult& r) { OnControlError(id, kind, r); });
  sdk_->Create(std::move(control));

  CreateControls();
  // The sinks come after the widgets, because the event handlers look up the fields they write to
  // in controls_; an event arriving earlier would find none.
  SinkEvents();
  // The template's size, or what the controls need when that is more. The room left over stays
  // below and to the right of everything: the control gets its own size and later all growth.
  auto* grid = static_cast<QGridLayout*>(layout());
  const QSize need = grid->totalSizeHint();
  const QSize want = MapDialogRect(QRect(QPoint(0, 0), kDialogUnits)).size();
  // Row 2 and column 2 hold nothing and only take up the difference. With 900 pixels wanted and
  // 700 needed, row 2 gets at least 200; when the controls need more than the template gives, the
  // result is 0 and the dialog opens larger than the template.
  grid->setRowMinimumHeight(2, std::max(0, want.height() - need.height()));
  grid->setColumnMinimumWidth(2, std::max(0, want.width() - need.width()));
  resize(grid->totalSizeHint());
  grid->activate();  // places the controls before the dialog is first shown
  InitDialog();
}

// Left to Qt, the child sdk_ would be deleted in the QWidget destructor, after members such as
// controls_ and lastFrame_ are gone. Deleting it here also takes it out of the dialog's children,
// so it is not deleted a second time.
CTestBedDlg::~CTestBedDlg() {
  // The control goes first, while the handlers its events reach still have everything they use.
  delete sdk_;
  sdk_ = nullptr;
  // Cleared after the control is gone, since a frame event during the deletion would still store a
  // frame here.
  lastFrame_ = DispValue();
}

// Horizontal units are quarters of baseX_ and vertical units are eighths of baseY_, each rounded
// to the nearest pixel. With baseX_ 6 a width of 70 units becomes (420 + 2) / 4 = 105 pixels.
// Position and size are rounded separately, so a mapped right edge can differ by a pixel from the
// edge mapped by itself.
QRect CTestBedDlg::MapDialogRect(const QRect& u) const {
  auto x = [this](int v) { return (v * baseX_ + 2) / 4; };
  auto y = [this](int v) { return (v * baseY_ + 4) / 8; };
  return QRect(x(u.x()), y(u.y()), x(u.width()), y(u.height()));
}

// Gives null for an id that Builder has not registered. Text copes with that and returns an empty
// string; code that uses the result directly needs an id that was registered.
QWidget* CTestBedDlg::Control(int id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

// Makes the dialog's controls, each with its object name and resource number, and the layouts of
// their groups. Widths that the template gives (in dialog units) are kept; heights are the
// controls' own. The groups go into two columns: the one right of the control and the one under it.
class CTestBedDlg::Builder {
 public:
  explicit Builder(CTestBedDlg* dialog)
      : dialog_(dialog),
        unitX(dialog->MapDialogRect(QRect(0, 0, 4, 0)).width()),  // 4 dialog units
        unitY(dialog->MapDialogRect(QRect(0, 0, 0, 4)).height()) {
    right->setSpacing(unitY);
    below->setSpacing(unitY);
  }

  // The Builder functions that take an id register their widget here, which makes it reachable
  // through Control. An id may be used only once, since a second widget would replace the first in
  // the map. A width of 0 leaves the width to the widget and its layout.
  QWidget* Named(QWidget* w, int id, const char* name, int widthUnits) {
    w->setObjectName(name);
    // eventFilter reads this property to learn which direction button the mouse event belongs to.
    w->setProperty("controlId", id);
    dialog_->controls_[id] = w;
    if (widthUnits > 0) w->setFixedWidth(Width(widthUnits));
    return w;
  }
  QLineEdit* Edit(QWidget* parent, int id, const char* name, int widthUnits) {
    auto* e = new QLineEdit(parent);
    Named(e, id, name, widthUnits);
    return e;
  }
  QLineEdit* ReadOnly(QWidget* parent, int id, const char* name, int widthUnits) {
    auto* e = Edit(parent, id, name, widthUnits);
    e->setReadOnly(true);
    // Keeps the display fields out of the tab order and stops a click from giving them the focus.
    e->setFocusPolicy(Qt::NoFocus);
    return e;
  }
  QPushButton* Button(QWidget* parent, int id, const char* name, const char* text, int widthUnits) {
    auto* b = new QPushButton(text, parent);
    b->setAutoDefault(false);  // Enter in a field must not press a button
    Named(b, id, name, widthUnits);
    return b;
  }
  QCheckBox* Check(QWidget* parent, int id, const char* name, const char* text) {
    auto* c = new QCheckBox(text, parent);
    Named(c, id, name, 0);
    return c;
  }
  QRadioButton* Radio(QButtonGroup* g, int value, int id, const char* name, const char* text) {
    // The radio becomes a child of the group box that owns the button group, so the group must
    // have been created with a widget as its parent.
    auto* r = new QRadioButton(text, qobject_cast<QWidget*>(g->parent()));
    Named(r, id, name, 0);
    // The value serves as the button's id, so that checkedId and idClicked give it back without a
    // lookup table. It must not be -1, for which Qt would assign an id of its own.
    g->addButton(r, value);
    return r;
  }
  CIpAddressCtrl* Address(QWidget* parent, int id, const char* name) {
    auto* a = new CIpAddressCtrl(parent);
    Named(a, id, name, 90);
    return a;
  }
  QComboBox* Combo(QWidget* parent, int id, const char* name, int widthUnits) {
    auto* c = new QComboBox(parent);
    Named(c, id, name, widthUnits);
    return c;
  }

  // Margins and spacing of the template's groups: four units across, two down.
  template <class Layout>
  Layout* Spaced(Layout* layout) {
    layout->setContentsMargins(unitX, unitY / 2, unitX, unitY / 2);
    layout->setSpacing(unitY / 2);
    // Only a grid has a horizontal spacing of its own. For box layouts the branch is dropped at
    // compile time, so one function serves both kinds.
    if constexpr (requires { layout->setHorizontalSpacing(0); }) {
      layout->setHorizontalSpacing(unitX);
    }
    return layout;
  }
  // A row of fields, each after its label (none without a text) and as many grid columns wide
  // as it asks; the last one takes the rest of the row. Rows of one grid line up by column.
  struct Cell {
    const char* text;
    QWidget* field;
    // Grid columns for the field alone; its label takes one more column before it.
    int columns = 1;
  };
  static void Fields(QGridLayout* grid, std::initializer_list<Cell> cells) {
    // A new grid already reports one row, so without the test for empty the first fields would
    // land in row 1 and leave row 0 blank.
    const int row = grid->isEmpty() ? 0 : grid->rowCount();
    int column = 0;
    size_t left = cells.size();
    for (const Cell& c : cells) {
      if (c.text) grid->addWidget(new QLabel(c.text, c.field->parentWidget()), row, column++);
      // The countdown reaches 0 at the last cell, where a span of -1 runs to the grid's right
      // edge; the left alignment still keeps the field at its own width.
      grid->addWidget(c.field, row, column, 1, --left == 0 ? -1 : c.columns, Qt::AlignLeft);
      // In the connection group Username has its label in column 0 and its field in columns 1 and
      // 2, which puts the Password label in column 3 and its field from column 4 on. In the row
      // below, the Channel ID label stands in column 2 and its field in column 3.
      column += c.columns;
    }
  }
  // Controls side by side, left-aligned.
  QHBoxLayout* Line(QBoxLayout* box, std::initializer_list<QWidget*> widgets) const {
    auto* row = new QHBoxLayout;
    row->setSpacing(unitX);
    for (QWidget* w : widgets) row->addWidget(w);
    // This stretch has factor 0. It takes the spare width as long as no widget in the row has a
    // factor; a caller can give one through the returned row, as the record path does, and that
    // widget then grows instead.
    row->addStretch();
    box->addLayout(row);
    return row;
  }

  // A group of the column right of the control: the template's width.
  QGroupBox* RightGroup(const char* title) {
    auto* g = new QGroupBox(title, dialog_);
    g->setFixedWidth(Width(244));
    right->addWidget(g);
    return g;
  }
  // A group under the control: as wide as the control above; the control alone shrinks with the
  // dialog.
  QGroupBox* BelowGroup(const char* title) {
    auto* g = new QGroupBox(title, dialog_);
    // Ignored leaves the group's own width out of the column's reckoning. Without it, a group with
    // a long row would widen column 0 and with it the video area above.
    g->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    below->addWidget(g);
    return g;
  }

 private:
  int Width(int units) const { return dialog_->MapDialogRect(QRect(0, 0, units, 0)).width(); }

  CTestBedDlg* dialog_;

 public:
  // With baseX_ 6 and baseY_ 13, unitX is (24 + 2) / 4 = 6 and unitY is (52 + 4) / 8 = 7 pixels.
  const int unitX, unitY;
  // Neither column has an owner until LayOutColumns adds it to the dialog's grid, so a Builder has
  // to be carried through to that call.
  QVBoxLayout* const right = new QVBoxLayout;
  QVBoxLayout* const below = new QVBoxLayout;  // the groups under the control
};

void CTestBedDlg::CreateControls() {
  // Every control is made here in the dialog's tab order; the layouts only place them.
  Builder make(this);
  CreateConnectionGroup(make);
  CreateMulticastGroup(make);
  CreateOnvifGroup(make);
  make.Line(make.right,
            {make.Button(this, IDC_CONNECT, "m_connect", "Connect", 70),
             make.Button(this, IDC_AUDIO_POST, "m_audioPost", kStartAudioPostText, 70)});
  CreatePtzGroup(make);
  CreatePresetGroup(make);
  CreateRecordGroup(make);
  CreateHttpCmdGroup(make);
  CreateStatusGroup(make);
  CreateRotateGroup(make);
  make.right->addStretch();
  LayOutColumns(make);
  // Needs the groups above to be complete, since it looks up the buttons and fields by id and uses
  // protocolGroup_ and rotateGroup_.
  ConnectHandlers();
  CreateMenuActions();
}

// Connection options: the server, how the stream comes and what it carries, and the control's
// switches.
void CTestBedDlg::CreateConnectionGroup(Builder& make) {
  QGroupBox* connection = make.RightGroup("Connection");
  auto* connectionBox = new QVBoxLayout(connection);
  make.Spaced(connectionBox);
  auto* server = make.Spaced(new QGridLayout);
  server->setContentsMargins(0, 0, 0, 0);
  connectionBox->addLayout(server);
  // Elements of a braced list are evaluated from left to right, so the widgets are made, and enter
  // the tab order, in the order in which they are written. The same holds for the other lists of
  // fields and buttons.
  Builder::Fields(server, {{"Server IP", make.Address(connection, IDC_SERVER_IP, "m_serverIp")}});
  QLineEdit* password = nullptr;
  Builder::Fields(server,
                  {{"Username", make.Edit(connection, IDC_USERNAME, "m_userName", 70), 2},
                   {"Password", password = make.Edit(connection, IDC_PASSWORD, "m_password", 64)}});
  password->setEchoMode(QLineEdit::Password);
  Builder::Fields(server, {{"HttpPort", make.Edit(connection, IDC_HTTP_PORT, "m_httpPort", 36)},
                           {"Channel ID", make.Edit(connection, IDC_CHANNEL_ID, "m_channelId", 24)},
                           {"Stream ID", make.Edit(connection, IDC_STREAM_ID, "m_streamId", 28)}});

  auto* kinds = new QHBoxLayout;
  kinds->setSpacing(make.unitX);
  connectionBox->addLayout(kinds);
  CreateProtocolGroup(make, connection, kinds);
  CreateMediaAndCodecGroups(make, connection, kinds);

  auto* options = make.Spaced(new QGridLayout);
  options->setContentsMargins(0, 0, 0, 0);
  connectionBox->addLayout(options);
  int option = 0;
  for (QWidget* c :
       {make.Check(connection, IDC_MOTION_EDIT_MODE, "m_motionEditMode", "Motion Edit Mode"),
        make.Check(connection, IDC_DEINTERLACE, "m_deInterlace", "DeInterlace"),
        make.Check(connection, IDC_FORCE_GDI, "m_forceGdi", "ForceGDI"),
        make.Check(connection, IDC_DECODE_AV, "m_decodeAv", "DecodeAV"),
        make.Check(connection, IDC_USER_AUTH_DLG, "m_userAuthDlg", "UserAuth Dlg"),
        make.Check(connection, IDC_TALK_BUTTON, "m_talkButton", "Talk Button")}) {
    // Three boxes to a row: option 4, UserAuth Dlg, goes to row 4 / 3 = 1 and column 4 % 3 = 1.
    options->addWidget(c, option / 3, option % 3);
    ++option;
  }
}

void CTestBedDlg::CreateProtocolGroup(Builder& make, QGroupBox* connection, QHBoxLayout* kinds) {
  auto* protocol = new QGroupBox("Protocol", connection);
  kinds->addWidget(protocol, 1);
  auto* protocolBox = make.Spaced(new QVBoxLayout(protocol));
  protocolGroup_ = new QButtonGroup(protocol);
  for (QWidget* r :
       {make.Radio(protocolGroup_, kProtocolUdp, IDC_PROTOCOL_UDP, "m_protocolUdp", "UDP"),
        make.Radio(protocolGroup_, kProtocolTcp, IDC_PROTOCOL_TCP, "m_protocolTcp", "TCP"),
        make.Radio(protocolGroup_, kProtocolHttp, IDC_PROTOCOL_HTTP, "m_protocolHttp", "HTTP"),
        make.Radio(protocolGroup_, kProtocolMulticast, IDC_PROTOCOL_MULTICAST,
                   "m_protocolMulticast", "Multicast"),
        make.Radio(protocolGroup_, kProtocolContinuousMulticastPush, IDC_PROTOCOL_PUSH,
                   "m_protocolPush", "Continuous Multicast Push")}) {
    protocolBox->addWidget(r);
  }
}

void CTestBedDlg::CreateMediaAndCodecGroups(Builder& make, QGroupBox* connection,
                                            QHBoxLayout* kinds) {
  auto* media = new QVBoxLayout;
  kinds->addLayout(media);
  // A group of radios in two columns, filled row by row.
  auto radios = [&](const char* title, QButtonGroup** buttons,
                    std::initializer_list<std::tuple<int, int, const char*, const char*>> items) {
    auto* g = new QGroupBox(title, connection);
    media->addWidget(g);
    auto* grid = make.Spaced(new QGridLayout(g));
    *buttons = new QButtonGroup(g);
    int i = 0;
    for (const auto& [value, id, name, text] : items) {
      // The third item has i = 2 and so starts the second row, at row 1 and column 0.
      grid->addWidget(make.Radio(*buttons, value, id, name, text), i / 2, i % 2);
      ++i;
    }
  };
  radios("MediaType", &mediaGroup_,
         {{kMediaVideo, IDC_MEDIA_VIDEO, "m_mediaVideo", "Video"},
          {kMediaAV, IDC_MEDIA_AV, "m_mediaAV", "A/V"},
          {kMediaAudio, IDC_MEDIA_AUDIO, "m_mediaAudio", "Audio"}});
  radios("CodecType", &codecGroup_,
         {{kCodecMpeg4, IDC_CODEC_MPEG4, "m_codecMpeg4", "MPEG4"},
          {kCodecMjpeg, IDC_CODEC_MJPEG, "m_codecMjpeg", "MJPEG"},
          {kCodecH264, IDC_CODEC_H264, "m_codecH264", "H264"}});
}

// Multicast push: enabled only with Continuous Multicast Push.
void CTestBedDlg::CreateMulticastGroup(Builder& make) {
  multicast_ = make.RightGroup("Multicast");
  auto* grid = make.Spaced(new QGridLayout(multicast_));
  Builder::Fields(grid, {{"Video Addr", make.Address(multicast_, IDC_VIDEO_ADDR, "m_videoAddr")},
                         {"Port", make.Edit(multicast_, IDC_VIDEO_PORT, "m_videoPort", 36)}});
  Builder::Fields(grid, {{"Audio Addr", make.Address(multicast_, IDC_AUDIO_ADDR, "m_audioAddr")},
                         {"Port", make.Edit(multicast_, IDC_AUDIO_PORT, "m_audioPort", 36)}});
  Builder::Fields(
      grid, {{"Interface Addr", make.Address(multicast_, IDC_INTERFACE_ADDR, "m_interfaceAddr")}});
}

void CTestBedDlg::CreateOnvifGroup(Builder& make) {
  QGroupBox* onvif = make.RightGroup("ONVIF");
  auto* grid = make.Spaced(new QGridLayout(onvif));
  Builder::Fields(grid, {{"Media Service Uri", make.Edit(onvif, IDC_ONVIF_MEDIA_SERVICE_URI,
                                                         "m_onvifMediaServiceUri", 168)}});
  Builder::Fields(grid, {{"Profile Token",
                          make.Edit(onvif, IDC_ONVIF_PROFILE_TOKEN, "m_onvifProfileToken", 168)}});
  Builder::Fields(
      grid, {{"Stream Uri", make.Edit(onvif, IDC_ONVIF_STREAM_URI, "m_onvifStreamUri", 168)}});
}

// Pan, tilt and zoom: a grid of half rows, each button two of them high, so that the zoom buttons
// sit between the rows of the direction buttons.
void CTestBedDlg::CreatePtzGroup(Builder& make) {
  QGroupBox* ptz = make.BelowGroup("PTZ");
  auto* grid = make.Spaced(new QGridLayout(ptz));
  grid->setVerticalSpacing(make.unitY / 2);
  for (const PtzButton& b : kPtzButtons) {
    const PtzPlace& place = *std::find_if(std::begin(kPtzPlaces), std::end(kPtzPlaces),
                                          [&b](const PtzPlace& p) { return p.id == b.controlId; });
    QPushButton* pressed = make.Button(ptz, b.controlId, place.name, b.label, 40);
    // Movement starts on the press and ends on the release, so these buttons are watched through
    // eventFilter; the clicked signal would come only after the release.
    pressed->installEventFilter(this);
    grid->addWidget(pressed, place.row, place.column, 2, 1);
  }
  // Column 4 is an empty gap between the zoom buttons and the speed labels.
  grid->setColumnMinimumWidth(4, make.unitX);
  int speedRow = 0;
  for (const auto& [text, id, name] : {std::tuple{"Title Speed", IDC_TILT_SPEED, "m_tiltSpeed"},
                                       std::tuple{"Pan Speed", IDC_PAN_SPEED, "m_panSpeed"},
                                       std::tuple{"Zoom Speed", IDC_ZOOM_SPEED, "m_zoomSpeed"}}) {
    grid->addWidget(new QLabel(text, ptz), speedRow, 5, 2, 1);
    grid->addWidget(make.Combo(ptz, id, name, 40), speedRow, 6, 2, 1);
    // Two half rows at a time puts the speeds in rows 0, 2 and 4, level with Up, with Left and
    // Right, and with Down.
    speedRow += 2;
  }
  // The empty column 7 takes the spare width, which keeps the buttons and speeds together at the
  // left.
  grid->setColumnStretch(7, 1);
}

void CTestBedDlg::CreatePresetGroup(Builder& make) {
  QGroupBox* preset = make.BelowGroup("Preset");
  make.Line(make.Spaced(new QVBoxLayout(preset)),
            {make.Combo(preset, IDC_PRESET_LIST, "m_presetList", 54),
             make.Edit(preset, IDC_PRESET_NAME, "m_presetName", 60),
             make.Button(preset, IDC_GET_PRESET_NAME, "m_getPresetName", "Get Preset Name", 62),
             make.Button(preset, IDC_GO_PRESET, "m_goPreset", "Go Preset", 50),
             make.Button(preset, IDC_SET_PRESET, "m_setPreset", "Set Preset", 48)});
}

void CTestBedDlg::CreateRecordGroup(Builder& make) {
  QGroupBox* record = make.BelowGroup("Record");
  auto* box = make.Spaced(new QVBoxLayout(record));
  QLineEdit* path = nullptr;
  // Line has returned before the argument of setStretchFactor is evaluated, so path, assigned
  // inside the list, is already set when it is used there.
  make.Line(box, {new QLabel("File Path", record),
                  path = make.Edit(record, IDC_RECORD_FILE_PATH, "m_recordFilePath", 0),
                  make.Button(record, IDC_BROWSE_FOLDER, "m_browseFolder", "...", 16)})
      ->setStretchFactor(path, 1);
  make.Line(box,
            {new QLabel("File Time (Sec)", record),
             make.Edit(record, IDC_RECORD_FILE_TIME, "m_recordFileTime", 36),
             new QLabel("File Length (MB)", record),
             make.Edit(record, IDC_RECORD_FILE_LENGTH, "m_recordFileLength", 36),
             new QLabel("File Type", record), make.Combo(record, IDC_FILE_TYPE, "m_fileType", 50)});
  auto* status = new QLabel(record);
  make.Line(box, {make.Button(record, IDC_RECORD, "m_record", kStartRecordText, 60),
                  make.Named(status, IDC_RECORD_STATUS, "m_recordStatus", 0),
                  make.Button(record, IDC_SAVE_SNAPSHOT, "m_saveSnapshot", "Save SnapShot", 64)})
      ->setStretchFactor(status, 1);
}

void CTestBedDlg::CreateHttpCmdGroup(Builder& make) {
  QGroupBox* http = make.BelowGroup("HttpCmd (Starts with /)");
  make.Line(make.Spaced(new QVBoxLayout(http)),
            {make.Edit(http, IDC_HTTP_CMD, "m_httpCmd", 160),
             make.Button(http, IDC_POST, "m_post", "Post", 30),
             make.Button(http, IDC_GET, "m_get", "Get", 30),
             make.Check(http, IDC_SHOW_RETURN, "m_showReturn", "Show Return")});
}

// What the control reports.
void CTestBedDlg::CreateStatusGroup(Builder& make) {
  QGroupBox* reports = make.RightGroup("Status");
  auto* grid = make.Spaced(new QGridLayout(reports));
  Builder::Fields(grid, {{"Frame Rate", make.ReadOnly(reports, IDC_FRAME_RATE, "m_frameRate", 40)},
                         {"DI", make.ReadOnly(reports, IDC_DI, "m_di", 52)}});
  Builder::Fields(grid, {{"DO1", make.ReadOnly(reports, IDC_DO1, "m_do1", 40)},
                         {"DO2", make.ReadOnly(reports, IDC_DO2, "m_do2", 52)}});
  Builder::Fields(
      grid,
      {{nullptr, make.Check(reports, IDC_FRAME_NOTIFY, "m_frameNotify", "Frame Size\uFF1A"), 2},
       {nullptr, make.ReadOnly(reports, IDC_FRAME_SIZE, "m_frameSize", 60), 2},
       {nullptr,
        make.Button(reports, IDC_SAVE_NEW_FRAME, "m_saveNewFrame", "Save New Frame", 70)}});
}

void CTestBedDlg::CreateRotateGroup(Builder& make) {
  QGroupBox* rotate = make.RightGroup("Rotate");
  // The ids in this group are the angles in degrees, and idClicked passes them straight on to
  // Rotate.
  rotateGroup_ = new QButtonGroup(rotate);
  make.Line(make.Spaced(new QVBoxLayout(rotate)),
            {make.Radio(rotateGroup_, 0, IDC_ROTATE_NONE, "m_rotateNone", "None"),
             make.Radio(rotateGroup_, 90, IDC_ROTATE_90, "m_rotate90", "90"),
             make.Radio(rotateGroup_, 180, IDC_ROTATE_180, "m_rotate180", "180"),
             make.Radio(rotateGroup_, 270, IDC_ROTATE_270, "m_rotate270", "270")});
}

// The control at the template's place and size, taking all the dialog's growth; the groups under
// it and the column to its right keep their sizes.
void CTestBedDlg::LayOutColumns(Builder& make) {
  const QRect control = MapDialogRect(kControlUnits);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(control.x(), control.y(), control.x(), control.y());
  grid->setHorizontalSpacing(control.x());
  grid->setVerticalSpacing(make.unitY);
  // Added as an item of its own and not with addWidget, which would wrap sdk_ in a plain item that
  // follows the widget's size hints and not the template's size.
  grid->addItem(new ControlCell(sdk_, control.size()), 0, 0);
  grid->addLayout(make.below, 1, 0);
  grid->addLayout(make.right, 0, 1, 3, 1);  // down to the row of room left over
  grid->setRowStretch(0, 1);
  grid->setColumnStretch(0, 1);
}

void CTestBedDlg::ConnectHandlers() {
  // The handlers.
  auto clicked = [this](int id, void (CTestBedDlg::*handler)()) {
    connect(ControlAs<QAbstractButton>(id), &QAbstractButton::clicked, this,
            [this, handler] { (this->*handler)(); });
  };
  clicked(IDC_CONNECT, &CTestBedDlg::OnConnect);
  clicked(IDC_RECORD, &CTestBedDlg::OnRecord);
  clicked(IDC_BROWSE_FOLDER, &CTestBedDlg::OnBrowseFolder);
  clicked(IDC_SAVE_SNAPSHOT, &CTestBedDlg::OnSaveSnapshot);
  clicked(IDC_SAVE_NEW_FRAME, &CTestBedDlg::OnSaveNewFrame);
  clicked(IDC_AUDIO_POST, &CTestBedDlg::OnAudioPost);
  clicked(IDC_GET_PRESET_NAME, &CTestBedDlg::OnGetPresetName);
  clicked(IDC_GO_PRESET, &CTestBedDlg::OnGoPreset);
  clicked(IDC_SET_PRESET, &CTestBedDlg::OnSetPreset);
  connect(ControlAs<QAbstractButton>(IDC_POST), &QAbstractButton::clicked, this,
          [this] { OnHttpCommand("POST"); });
  connect(ControlAs<QAbstractButton>(IDC_GET), &QAbstractButton::clicked, this,
          [this] { OnHttpCommand("GET"); });

  // Changes handed to the control at once.
  connect(ControlAs<QLineEdit>(IDC_USERNAME), &QLineEdit::textEdited, this,
          [this](const QString& t) { sdk_->SetUserName(t.toStdString()); });
  connect(ControlAs<QLineEdit>(IDC_PASSWORD), &QLineEdit::textEdited, this,
          [this](const QString& t) { sdk_->SetPassword(t.toStdString()); });
  connect(ControlAs<QLineEdit>(IDC_HTTP_PORT), &QLineEdit::textEdited, this,
          [this](const QString& t) { sdk_->SetHttpPort(HttpPortValue(t.toStdString())); });
  // The field index is dropped and the whole address is sent each time, so the control also
  // receives the steps in between while an address is being typed.
  connect(ControlAs<CIpAddressCtrl>(IDC_SERVER_IP), &CIpAddressCtrl::fieldChanged, this,
          [this] { sdk_->SetServerIP(Address(IDC_SERVER_IP)); });
  auto onClick = [this](int id, std::function<void(bool)> set) {
    connect(ControlAs<QAbstractButton>(id), &QAbstractButton::clicked, this, std::move(set));
  };
  onClick(IDC_MOTION_EDIT_MODE, [this](bool on) { sdk_->SetMotionEditMode(on); });
  onClick(IDC_TALK_BUTTON, [this](bool on) { sdk_->SetTalkButton(on); });
  onClick(IDC_FORCE_GDI, [this](bool on) { sdk_->SetForceGDI(on); });
  onClick(IDC_DECODE_AV, [this](bool on) { sdk_->SetDecodeAV(on); });
  onClick(IDC_DEINTERLACE, [this](bool on) { sdk_->SetDeInterlace(on); });
  connect(ControlAs<QAbstractButton>(IDC_FRAME_NOTIFY), &QAbstractButton::clicked, this,
          [this](bool on) {
            sdk_->SetFrameNotify(on);
            // The button writes what OnNewFrame stored last, so it is offered only while frame
            // notification is switched on.
            Control(IDC_SAVE_NEW_FRAME)->setEnabled(on);
          });
  connect(rotateGroup_, &QButtonGroup::idClicked, this,
          [this](int degrees) { sdk_->Rotate(degrees); });
  // A change of protocol toggles two buttons, the old one off and the new one on, so this runs
  // twice. OnProtocolChanged reads the current state instead of counting toggles and so ends with
  // the right result.
  connect(protocolGroup_, &QButtonGroup::idToggled, this, [this] { OnProtocolChanged(); });
  connect(ControlAs<QComboBox>(IDC_PRESET_LIST), &QComboBox::currentIndexChanged, this,
          [this] { OnPresetSelected(); });
}

// The window menu's entries, offered by a right click on the dialog.
void CTestBedDlg::CreateMenuActions() {
  closeAction_ = new QAction("Close", this);
  connect(closeAction_, &QAction::triggered, this, &QDialog::reject);
  aboutAction_ = new QAction("About ombtestbed(&A)...", this);
  aboutAction_->setObjectName("IDM_ABOUTBOX");
  aboutAction_->setData(IDM_ABOUTBOX);
  connect(aboutAction_, &QAction::triggered, this, &CTestBedDlg::OnAbout);
}

void CTestBedDlg::SinkEvents() {
  // The type list and the As calls in the handler describe the same arguments and must be changed
  // together: the handler reads each position as the type listed for it.
  sdk_->SinkEvent(event::kConnectionStateChanged, {VarType::I2},
                  [this](const auto& a) { OnConnectionStateChanged(a[0].AsI2()); });
  sdk_->SinkEvent(event::kRecordStatus, {VarType::I4},
                  [this](const auto& a) { OnRecordStatus(a[0].AsI4()); });
  sdk_->SinkEvent(event::kFrameRate, {VarType::I4},
                  [this](const auto& a) { OnFrameRate(a[0].AsI4()); });
  sdk_->SinkEvent(event::kDigitalIO, {VarType::I4, VarType::I4},
                  [this](const auto& a) { OnDigitalIO(a[0].AsI4(), a[1].AsI4()); });
  // The first argument is accepted but not passed on; the size is taken from a[1], the video flag
  // from a[2] and the frame from a[3].
  sdk_->SinkEvent(event::kNewFrame, {VarType::I4, VarType::I4, VarType::Bool, VarType::Ref},
                  [this](const auto& a) { OnNewFrame(a[1].AsI4(), a[2].AsBool(), a[3].AsRef()); });
  // Received and ignored.
  sdk_->SinkEvent(event::kUnnamed4, {VarType::I2, VarType::I2}, [](const auto&) {});
  sdk_->SinkEvent(event::kUnnamed22, {VarType::I4, VarType::I4, VarType::Ref}, [](const auto&) {});
  sdk_->SinkEvent(event::kUnnamed23, {VarType::I4, VarType::I4, VarType::I4}, [](const auto&) {});
}

void CTestBedDlg::InitDialog() {
  // setText, setChecked and setAddress raise none of the signals textEdited, clicked and
  // fieldChanged, so these defaults are not sent to the control here. It gets them when a handler
  // such as OnConnect reads the fields. The protocol group is different, as idToggled also reports
  // changes made by code.
  ControlAs<CIpAddressCtrl>(IDC_SERVER_IP)->setAddress({192, 168, 127, 100});
  ControlAs<QLineEdit>(IDC_USERNAME)->setText("admin");
  ControlAs<QLineEdit>(IDC_PASSWORD)->setText(DefaultPassword(*services_.settings));
  ControlAs<QLineEdit>(IDC_HTTP_PORT)->setText("80");
  ControlAs<QAbstractButton>(IDC_PROTOCOL_UDP)->setChecked(true);
  ControlAs<QAbstractButton>(IDC_MEDIA_AV)->setChecked(true);
  ControlAs<QAbstractButton>(IDC_CODEC_H264)->setChecked(true);
  ControlAs<QLineEdit>(IDC_CHANNEL_ID)->setText("1");
  ControlAs<QLineEdit>(IDC_STREAM_ID)->setText("1");
  for (int id : {IDC_MOTION_EDIT_MODE, IDC_DEINTERLACE, IDC_FORCE_GDI, IDC_TALK_BUTTON})
    ControlAs<QAbstractButton>(id)->setChecked(false);
  for (int id : {IDC_DECODE_AV, IDC_USER_AUTH_DLG})
    ControlAs<QAbstractButton>(id)->setChecked(true);
  ControlAs<CIpAddressCtrl>(IDC_VIDEO_ADDR)->setAddress({239, 127, 0, 100});
  ControlAs<CIpAddressCtrl>(IDC_AUDIO_ADDR)->setAddress({239, 127, 0, 100});
  ControlAs<CIpAddressCtrl>(IDC_INTERFACE_ADDR)->setAddress({192, 168, 127, 200});
  ControlAs<QLineEdit>(IDC_VIDEO_PORT)->setText("5556");
  ControlAs<QLineEdit>(IDC_AUDIO_PORT)->setText("5558");
  ControlAs<QComboBox>(IDC_FILE_TYPE)->addItems({"PES", "AVI"});
  for (int id : {IDC_TILT_SPEED, IDC_PAN_SPEED, IDC_ZOOM_SPEED}) {
    auto* speed = ControlAs<QComboBox>(id);
    // Adds 17 entries, 0 to 16, so that the preselected 8 lies in the middle. Speed reads the
    // entry's text and not its index.
    for (int i = 0; i <= 16; ++i) speed->addItem(QString::number(i));
    speed->setCurrentText("8");
  }
  // Stays disabled until OnPresetSelected sees a chosen preset.
  Control(IDC_PRESET_NAME)->setEnabled(false);
  // Matches the Frame Size box, which starts unticked; ticking it enables the button.
  Control(IDC_SAVE_NEW_FRAME)->setEnabled(false);
  ControlAs<QAbstractButton>(IDC_ROTATE_NONE)->setChecked(true);
  // Brings the multicast group in line with the UDP default, so it starts disabled, without
  // depending on a toggle having been signalled.
  OnProtocolChanged();

  const std::string title = sdk_->GetTitleText();
  // Without a title from the control, the one set in the constructor stays.
  if (!title.empty()) setWindowTitle(QString::fromStdString(title));
}

CTestBedDlg::Fields CTestBedDlg::ReadFields() const {
  // Which control each field comes from.
  using TextField = std::string Fields::*;
  // Each row pairs a member of Fields with the widget that feeds it, and the loops below do the
  // copying. A further text, address or check field needs only a row in the table of its kind.
  static constexpr std::pair<TextField, int> kTexts[] = {
      {&Fields::userName, IDC_USERNAME},
      {&Fields::password, IDC_PASSWORD},
      {&Fields::httpPortText, IDC_HTTP_PORT},
      {&Fields::channelIdText, IDC_CHANNEL_ID},
      {&Fields::streamIdText, IDC_STREAM_ID},
      {&Fields::videoPortText, IDC_VIDEO_PORT},
      {&Fields::audioPortText, IDC_AUDIO_PORT},
      {&Fields::onvifMediaServiceUri, IDC_ONVIF_MEDIA_SERVICE_URI},
      {&Fields::onvifProfileToken, IDC_ONVIF_PROFILE_TOKEN},
      {&Fields::onvifStreamUri, IDC_ONVIF_STREAM_URI}};
  static constexpr std::pair<TextField, int> kAddresses[] = {
      {&Fields::serverIp, IDC_SERVER_IP},
      {&Fields::videoAddress, IDC_VIDEO_ADDR},
      {&Fields::audioAddress, IDC_AUDIO_ADDR},
      {&Fields::interfaceAddress, IDC_INTERFACE_ADDR}};
  static constexpr std::pair<int Fields::*, int> kChecks[] = {
      {&Fields::deInterlace, IDC_DEINTERLACE},
      {&Fields::decodeAV, IDC_DECODE_AV},
      {&Fields::forceGDI, IDC_FORCE_GDI},
      {&Fields::motionEditMode, IDC_MOTION_EDIT_MODE},
      {&Fields::userAuthDialog, IDC_USER_AUTH_DLG}};
  Fields f;
  for (const auto& [field, id] : kTexts) f.*field = Text(id);
  for (const auto& [field, id] : kAddresses) f.*field = Address(id);
  for (const auto& [field, id] : kChecks) f.*field = ControlAs<QAbstractButton>(id)->isChecked();
  // checkedId is -1 while no radio is checked. The protocol then becomes 1, the media type 0 and
  // the codec 0, and on that 0 OnConnect leaves the control's codec as it is.
  f.protocol = int16_t(protocolGroup_->checkedId() > 0 ? protocolGroup_->checkedId() : 1);
  f.mediaType = int16_t(mediaGroup_->checkedId() >= 0 ? mediaGroup_->checkedId() : 0);
  f.codecType = codecGroup_->checkedId() > 0 ? codecGroup_->checkedId() : 0;
  return f;
}

// Reads the visible text of whichever kind of widget the id belongs to, as UTF-8. An unknown id,
// or a widget of another kind such as an address field, gives an empty string; addresses are read
// with Address.
std::string CTestBedDlg::Text(int id) const {
  QWidget* w = Control(id);
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
  return {};
}

std::string CTestBedDlg::Address(int id) const {
  return FormatAddress(ControlAs<CIpAddressCtrl>(id)->address());
}

int16_t CTestBedDlg::Speed(int comboId) const {
  // Text that is not a number counts as speed 0.
  return int16_t(ParseDecimal(Text(comboId)).value_or(0));
}

std::string CTestBedDlg::TimeName() const {
  const QDateTime now = services_.clock();
  std::tm t{};
  // The tm structure counts years from 1900 and months from 0: March 2024 is stored as 124 and 2.
  // Milliseconds are dropped, so two calls within the same second pass on the same time.
  t.tm_year = now.date().year() - 1900;
  t.tm_mon = now.date().month() - 1;
  t.tm_mday = now.date().day();
  t.tm_hour = now.time().hour();
  t.tm_min = now.time().minute();
  t.tm_sec = now.time().second();
  return TimeStampName(t);
}

void CTestBedDlg::ShowMessage(IMessageBoxes::Icon icon, const QString& text) {
  services_.messages->Show(this, icon, QString(), text);
}

void CTestBedDlg::OnControlError(DispId id, DispKind kind, const DispResult& result) {
  // Only a failure that brings the control's own description is shown in a box. The others go to
  // the log, because a control that lacks a few members would otherwise stop OnConnect with one
  // box after another.
  if (result.status == DispStatus::Exception) {
    ShowMessage(IMessageBoxes::Icon::Error, QString::fromStdString(result.description));
    return;
  }
  // A control without that member, or one that takes other types: the call is left out.
  qWarning("ombtestbed: the control refused %s %d: %s",
           kind == DispKind::Method ? "method" : "property", int(id), StatusText(result.status));
}

void CTestBedDlg::OnConnect() {
  const Fields f = ReadFields();
  // One button serves both directions. The control's state at this moment decides, not the
  // button's text, so a click while a connection is still being set up ends it.
  if (IsConnectedOrConnecting(sdk_->GetConnectionState())) {
    sdk_->Disconnect();
    return;
  }
  // The multicast addresses and ports are handed over for this protocol alone, the same one for
  // which OnProtocolChanged enables their group.
  if (f.protocol == kProtocolContinuousMulticastPush) {
    sdk_->SetMulticastInterface(f.interfaceAddress);
    sdk_->SetMulticast(f.videoAddress, NumberFieldValue(f.videoPortText), f.audioAddress,
                       NumberFieldValue(f.audioPortText));
  }
  const IdValue channel = IdFieldValue(f.channelIdText);
  const IdValue stream = IdFieldValue(f.streamIdText);
  // A field whose text had to be replaced is reset to 1 on screen, while the control gets the
  // value that IdFieldValue returned.
  if (channel.replaced) ControlAs<QLineEdit>(IDC_CHANNEL_ID)->setText("1");
  if (stream.replaced) ControlAs<QLineEdit>(IDC_STREAM_ID)->setText("1");

  // Settings that are already forwarded while the user types are sent again, because the defaults
  // from InitDialog and untouched fields never raised an edit signal. Connect comes last, so that
  // it finds the settings in place.
  sdk_->SetHttpPort(HttpPortValue(f.httpPortText));
  sdk_->SetServerIP(f.serverIp);
  sdk_->SetUserName(f.userName);
  sdk_->SetPassword(f.password);
  sdk_->SetProtocol(f.protocol);
  sdk_->SetMediaType(f.mediaType);
  // 0 means that no codec radio was checked, and the control then keeps the codec it has.
  if (f.codecType != 0) sdk_->SetCodecType(f.codecType);
  sdk_->SetChannelID(channel.value);
  sdk_->SetStreamID(stream.value);
  sdk_->SetDeInterlace(f.deInterlace != 0);
  sdk_->SetDecodeAV(f.decodeAV != 0);
  sdk_->SetForceGDI(f.forceGDI != 0);
  sdk_->SetProperty71(255);
  sdk_->SetOnvifMediaServiceUri(f.onvifMediaServiceUri);
  sdk_->SetOnvifProfileToken(f.onvifProfileToken);
  sdk_->SetOnvifStreamUri(f.onvifStreamUri);
  sdk_->SetUserAuthDialog(f.userAuthDialog != 0);
  sdk_->Connect();
}

void CTestBedDlg::OnRecord() {
  sdk_->SetRecordFilePath(Text(IDC_RECORD_FILE_PATH));
  sdk_->SetRecordFileTime(NumberFieldValue(Text(IDC_RECORD_FILE_TIME)));
  sdk_->SetRecordFileLength(NumberFieldValue(Text(IDC_RECORD_FILE_LENGTH)));
  // Compares with the exact text that InitDialog put into the list; anything else, an empty text
  // included, counts as PES.
  const int16_t fileType = Text(IDC_FILE_TYPE) == "AVI" ? kFileTypeAvi : kFileTypePes;
  auto* button = ControlAs<QPushButton>(IDC_RECORD);
  if (button->text() == kStartRecordText) {
    sdk_->StartRecord(fileType);
    button->setText(kStopRecordText);
  } else {
    sdk_->StopRecord(fileType);
    button->setText(kStartRecordText);
  }
}

void CTestBedDlg::OnBrowseFolder() {
  // When the browser returns no folder, the path field keeps its text.
  if (const auto folder = services_.folders->Browse(this, "Select Saved File Path")) {
    ControlAs<QLineEdit>(IDC_RECORD_FILE_PATH)->setText(*folder);
  }
}

void CTestBedDlg::OnSaveSnapshot() {
  sdk_->SaveSnapshot(Text(IDC_RECORD_FILE_PATH), TimeName(), true);
}

void CTestBedDlg::OnSaveNewFrame() {
  // Without a stored frame of bytes there is nothing to write. The size must be known to be
  // positive before the cast below, where -1 would turn into a huge unsigned number and the
  // smaller of the two would then be the whole frame.
  if (lastFrame_.type() != VarType::Bytes || lastFrameSize_ <= 0) return;
  const Bytes& frame = lastFrame_.AsBytes();
  // The size the event gave, but never more than the frame holds.
  const size_t size = std::min(size_t(lastFrameSize_), frame.size());
  if (size == 0) return;
  const int16_t codec = sdk_->GetFrameCodec();
  const char* ext = codec == kFrameMpeg4 ? ".mpg4" : codec == kFrameJpeg ? ".jpg" : nullptr;
  // Frames of a codec other than these two have no file extension and are not saved.
  if (!ext) return;
  // A frame that cannot be written is not reported.
  WriteNewFile(services_.frameFolder, TimeName(), ext, std::span(frame.data(), size), nullptr);
}

void CTestBedDlg::OnHttpCommand(const char* verb) {
  // The address, the login and the port are handed over here as well, since a command can be sent
  // without OnConnect having run before.
  sdk_->SetServerIP(Address(IDC_SERVER_IP));
  sdk_->SetUserName(Text(IDC_USERNAME));
  sdk_->SetPassword(Text(IDC_PASSWORD));
  sdk_->SetHttpPort(HttpPortValue(Text(IDC_HTTP_PORT)));
  // Wrapped in a string_view so that the characters are compared; two plain char pointers would
  // compare their addresses.
  const bool post = std::string_view(verb) == "POST";
  const bool showReturn = ControlAs<QAbstractButton>(IDC_SHOW_RETURN)->isChecked();
  // The last argument is true for GET in any case, while for POST it follows the Show Return box.
  const std::string reply =
      sdk_->HttpCommand(verb, "", Text(IDC_HTTP_CMD), post ? showReturn : true);
  // Taken directly after HttpCommand, so that no other call on sdk_ comes between the command and
  // the result judged here.
  const DispResult& result = sdk_->LastResult();
  if (!result.ok()) {
    // A failure the control explained was shown already; any other is told here. Either way
    // the command is not reported as sent.
    if (result.status != DispStatus::Exception) {
      ShowMessage(IMessageBoxes::Icon::Error,
                  QString("The command was not sent: %1.").arg(StatusText(result.status)));
    }
    return;
  }
  // The reply is shown only when Show Return is ticked and the reply is not empty; otherwise the
  // fixed confirmation appears.
  ShowMessage(IMessageBoxes::Icon::None, showReturn && !reply.empty()
                                             ? QString::fromStdString(reply)
                                             : QString(kCommandSentText));
}

void CTestBedDlg::OnAudioPost() {
  sdk_->SetHttpPort(HttpPortValue(Text(IDC_HTTP_PORT)));
  sdk_->SetServerIP(Address(IDC_SERVER_IP));
  // Flips between 0 and 1 with each click. The argument to AudioPost and the button's text both
  // come from this one value, so they stay in step.
  audioPost_ ^= 1;
  sdk_->AudioPost(audioPost_ != 0);
  ControlAs<QPushButton>(IDC_AUDIO_POST)
      ->setText(audioPost_ ? kStopAudioPostText : kStartAudioPostText);
}

void CTestBedDlg::OnGetPresetName() {
  auto* list = ControlAs<QComboBox>(IDC_PRESET_LIST);
  // Emptied before the names are fetched, so old entries do not remain when the control returns
  // none. If this changes the index to -1, OnPresetSelected is called and ignores it.
  list->clear();
  const std::string names = sdk_->GetPresetNames();
  // Filled with no item chosen yet: the list's own choice of its first item is no selection.
  const QSignalBlocker quiet(list);
  for (const std::string& item : SplitPresetNames(names)) {
    list->addItem(QString::fromStdString(item));
  }
  // The combo box makes item 0 current as soon as it is added to an empty list. Going back to -1
  // means that Go Preset and Set Preset ask for a choice instead of using the first preset
  // unasked.
  list->setCurrentIndex(-1);
}

void CTestBedDlg::OnPresetSelected() {
  // The index also changes to -1 when the list is emptied, and that must not enable the name
  // field.
  if (ControlAs<QComboBox>(IDC_PRESET_LIST)->currentIndex() >= 0)
    Control(IDC_PRESET_NAME)->setEnabled(true);
}

void CTestBedDlg::OnGoPreset() {
  const int position = ControlAs<QComboBox>(IDC_PRESET_LIST)->currentIndex();
  if (position < 0) {
    ShowMessage(IMessageBoxes::Icon::None, kPresetFirstText);
    return;
  }
  sdk_->PtzCommand("gopreset", int16_t(position));
}

void CTestBedDlg::OnSetPreset() {
  auto* list = ControlAs<QComboBox>(IDC_PRESET_LIST);
  const int position = list->currentIndex();
  // Without a chosen item there is no preset number to store under.
  if (position < 0) {
    ShowMessage(IMessageBoxes::Icon::None, kPresetFirstText);
    return;
  }
  std::string name = Text(IDC_PRESET_NAME);
  // With the name field left empty, the text of the chosen list item is used as the name.
  if (name.empty()) name = list->currentText().toStdString();
  sdk_->SetPresetName(name, int16_t(position + 1));
}

void CTestBedDlg::OnProtocolChanged() {
  // The group's frame, labels and fields all follow it.
  multicast_->setEnabled(ControlAs<QAbstractButton>(IDC_PROTOCOL_PUSH)->isChecked());
}

// A press sends the button's press word with the speed chosen for it, and the release sends its
// release word with 0. An id that is not in kPtzButtons sends nothing.
void CTestBedDlg::OnPtzButton(int id, bool pressed) {
  for (const PtzButton& b : kPtzButtons) {
    if (b.controlId != id) continue;
    if (!pressed) {
      sdk_->PtzCommand(b.releaseWord, 0);
      return;
    }
    // The table says which of the three speed lists applies to a button; a source that is neither
    // tilt nor pan means zoom.
    const int combo = b.speed == SpeedSource::Tilt  ? IDC_TILT_SPEED
                      : b.speed == SpeedSource::Pan ? IDC_PAN_SPEED
                                                    : IDC_ZOOM_SPEED;
    sdk_->PtzCommand(b.pressWord, Speed(combo));
    return;
  }
}

bool CTestBedDlg::eventFilter(QObject* watched, QEvent* event) {
  // The direction buttons are watched before their messages are handled; the messages then go
  // on as usual.
  const QEvent::Type type = event->type();
  // On a quick second press Qt sends a double click in place of the press. Without this case that
  // press would start no movement, and only its release would reach the control.
  if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
      type == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    // The filter runs before the button itself drops mouse events for being disabled, so the
    // enabled state has to be tested here.
    if (mouse->button() == Qt::LeftButton && widget && widget->isEnabled()) {
      const int id = widget->property("controlId").toInt();
      OnPtzButton(id, type != QEvent::MouseButtonRelease);
    }
  }
  // Passing the event on lets the button draw itself pressed and released as usual.
  return QDialog::eventFilter(watched, event);
}

void CTestBedDlg::contextMenuEvent(QContextMenuEvent* event) {
  // The menu lives only for this call, since exec returns once it is closed. The two actions
  // belong to the dialog and are used again for the next menu.
  QMenu menu(this);
  menu.addAction(closeAction_);
  menu.addSeparator();
  menu.addAction(aboutAction_);
  menu.exec(event->globalPos());
}

void CTestBedDlg::OnAbout() {
  CAboutDlg about(this);
  // Goes through the modal service and not through exec directly, so the caller that supplied the
  // services decides how the dialog is run.
  services_.modal->Exec(about);
}

void CTestBedDlg::OnConnectionStateChanged(int16_t state) {
  // The button's text is changed here alone, on the control's report. After a click it therefore
  // keeps its text until the control signals a new state.
  ControlAs<QPushButton>(IDC_CONNECT)->setText(ConnectButtonText(state));
}

void CTestBedDlg::OnRecordStatus(int32_t status) {
  // A status for which there is no text leaves the previous one on display.
  if (const auto text = RecordStatusText(status))
    ControlAs<QLabel>(IDC_RECORD_STATUS)->setText(*text);
}

void CTestBedDlg::OnFrameRate(int32_t rate) {
  ControlAs<QLineEdit>(IDC_FRAME_RATE)->setText(QString::asprintf("%d", rate));
}

void CTestBedDlg::OnDigitalIO(int32_t inputs, int32_t outputs) {
  ControlAs<QLineEdit>(IDC_DI)->setText(QString::fromStdString(DigitalInputsText(inputs)));
  // Both fields are read from the same outputs value, with index 0 for DO1 and index 1 for DO2.
  ControlAs<QLineEdit>(IDC_DO1)->setText(DigitalOutputText(outputs, 0));
  ControlAs<QLineEdit>(IDC_DO2)->setText(DigitalOutputText(outputs, 1));
}

void CTestBedDlg::OnNewFrame(int32_t size, bool video, const VarRef& data) {
  ControlAs<QLineEdit>(IDC_FRAME_SIZE)
      ->setText(video ? QString::asprintf("%d", size) : "Video Loss");
  // An event without frame data updates the display but leaves the stored frame as it was. Frame
  // and size are kept as a pair, because OnSaveNewFrame uses them later, when the user clicks.
  if (data.target) {
    lastFrame_ = *data.target;
    lastFrameSize_ = size;
  }
}

}  // namespace vsp::testbed
