/*
 * Builds the dialog once with empty labels and fills them whenever it is shown, so the texts come
 * from the string lookup at that moment and not from construction. The fixed-size constraint then
 * fits the window to them.
 */
#include "manager/ui/AboutBox.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "manager/ui/ManagerServices.h"

namespace vsp::manager::ui {

// The widgets get the dialog as parent, so Qt deletes them with it and no destructor is needed.
TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  setObjectName("AboutBox");
  setWindowTitle("About");
  auto* icon = new QLabel(this);
  icon->setObjectName("ProgramIcon");
  icon->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(48, 48));
  productName_ = new QLabel(this);
  productName_->setObjectName("ProductName");
  version_ = new QLabel(this);
  version_->setObjectName("Version");
  company_ = new QLabel(this);
  company_->setObjectName("Copyright");
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("OKButton");
  // The default button also answers the Enter key.
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  auto* texts = new QVBoxLayout;
  texts->addWidget(productName_);
  texts->addWidget(version_);
  texts->addWidget(company_);
  auto* panel = new QHBoxLayout;
  panel->addWidget(icon, 0, Qt::AlignTop);
  panel->addSpacing(12);
  panel->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(panel);
  layout->addSpacing(12);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);  // follows the texts set when shown
}

// Each text is a label string joined directly to its value, so any blank between them must come
// from the strings. The labels are filled before the base class handles the event.
void TAboutBox::showEvent(QShowEvent* event) {
  productName_->setText(StringText(kStrProductNameLabel) + StringText(kStrProductName));
  version_->setText(StringText(kStrVersionLabel) + StringText(kStrProductVersion));
  company_->setText(StringText(kStrCompanyLabel) + StringText(kStrCompanyName));
  QDialog::showEvent(event);
}

}  // namespace vsp::manager::ui
