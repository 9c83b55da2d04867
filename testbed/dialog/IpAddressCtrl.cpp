/*
 * Builds a dotted address editor from four line edits and moves the focus along as the user types.
 * Typed text arrives in OnEdited, which limits the value, emits fieldChanged and may advance to
 * the next field; the dot key is caught earlier, in eventFilter, before the line edit sees it.
 * setAddress goes through setText, which raises no textEdited, so setting an address from code
 * emits no fieldChanged.
 */
#include "testbed/dialog/IpAddressCtrl.h"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>

namespace vsp::testbed {

CIpAddressCtrl::CIpAddressCtrl(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      auto* dot = new QLabel(".", this);
      dot->setAlignment(Qt::AlignCenter);
      layout->addWidget(dot);
    }
    auto* f = new QLineEdit(this);
    f->setObjectName(QString("field%1").arg(i));
    f->setAlignment(Qt::AlignCenter);
    f->setMaxLength(3);
    // Accepts up to 999 so that a value such as 300 gets as far as OnEdited and becomes 255 there,
    // where a limit of 255 would refuse the third digit.
    f->setValidator(new QIntValidator(0, 999, f));
    f->installEventFilter(this);
    connect(f, &QLineEdit::textEdited, this, [this, i](const QString& t) { OnEdited(i, t); });
    layout->addWidget(f, 1);
    fields_[size_t(i)] = f;
  }
  setFocusProxy(fields_[0]);
}

std::array<uint8_t, 4> CIpAddressCtrl::address() const {
  std::array<uint8_t, 4> a{};
  for (size_t i = 0; i < 4; ++i) {
    const int v = fields_[i]->text().toInt();
    a[i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  return a;
}

void CIpAddressCtrl::setAddress(const std::array<uint8_t, 4>& a) {
  for (size_t i = 0; i < 4; ++i) fields_[i]->setText(QString::number(a[i]));
}

void CIpAddressCtrl::OnEdited(int index, const QString& text) {
  QLineEdit* f = fields_[size_t(index)];
  if (text.toInt() > 255) f->setText("255");
  emit fieldChanged(index);
  if (f->text().size() == 3 && index < 3) {
    fields_[size_t(index + 1)]->setFocus();
    fields_[size_t(index + 1)]->selectAll();
  }
}

bool CIpAddressCtrl::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Stops before the last field, which has no field after it; a dot typed there goes on to the
    // line edit, and its validator refuses it.
    for (int i = 0; i < 3; ++i) {
      if (watched == fields_[size_t(i)] && key->text() == ".") {
        fields_[size_t(i + 1)]->setFocus();
        fields_[size_t(i + 1)]->selectAll();
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace vsp::testbed
