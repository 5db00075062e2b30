#include "alerts.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace ferrowick::app {

int ShowAlert(const Alert& alert) {
  QMessageBox box;
  switch (alert.style) {
    case AlertStyle::kInformational: box.setIcon(QMessageBox::Information); break;
    case AlertStyle::kWarning: box.setIcon(QMessageBox::Warning); break;
    case AlertStyle::kCritical: box.setIcon(QMessageBox::Critical); break;
  }
  box.setWindowTitle("Ferrowick");
  box.setText(alert.message);
  box.setInformativeText(alert.informative);
  QList<QPushButton*> buttons;
  for (qsizetype i = 0; i < alert.buttons.size(); ++i) {
    auto role = i == 0 ? QMessageBox::AcceptRole
                : i + 1 == alert.buttons.size() && alert.buttons.size() > 1 ? QMessageBox::RejectRole
                                                                            : QMessageBox::DestructiveRole;
    buttons.append(box.addButton(alert.buttons[i], role));
  }
  if (!buttons.isEmpty()) {
    box.setDefaultButton(buttons.first());
    if (buttons.size() > 1) box.setEscapeButton(buttons.last());
  }
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
  qsizetype chosen = buttons.indexOf(qobject_cast<QPushButton*>(box.clickedButton()));
  if (chosen < 0) chosen = buttons.isEmpty() ? 0 : buttons.size() - 1;
  return static_cast<int>(chosen);
}

}  // namespace ferrowick::app
