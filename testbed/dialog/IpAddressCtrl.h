// An IPv4 address field: four number fields of 0 to 255 separated by dots, as the address
// control of the desktop's dialogs shows them. A blank field counts as 0; a value above 255
// becomes 255. Typing '.' or a third digit moves to the next field.
#pragma once

#include <QLineEdit>
#include <QWidget>
#include <array>
#include <cstdint>

namespace vsp::testbed {

class CIpAddressCtrl : public QWidget {
  Q_OBJECT

 public:
  explicit CIpAddressCtrl(QWidget* parent = nullptr);

  std::array<uint8_t, 4> address() const;
  void setAddress(const std::array<uint8_t, 4>& address);
  QLineEdit* field(int i) const { return fields_[size_t(i)]; }

 signals:
  // The user changed field `index` (0 to 3).
  void fieldChanged(int index);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnEdited(int index, const QString& text);

  std::array<QLineEdit*, 4> fields_{};
};

}  // namespace vsp::testbed
