// The widgets of the job and fax commands: the "Change Fax Job Parameters" dialog, and the
// one function that gives the main window's grid menus their job and fax command handlers.
#pragma once

#include "server/admin/admin.h"

#include <QDialog>

class QCalendarWidget;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTimeEdit;

namespace kv::ui {

class CoreControl;
class MainWindow;

class TFmChangeJobParams : public QDialog {
    Q_OBJECT
public:
    explicit TFmChangeJobParams(QWidget* parent = nullptr);
    QLabel* Label1;  // the job
    QLabel* Label2;  // how it is set to go now
    QRadioButton* rbImmediate;
    QRadioButton* rbSchedule;
    QCalendarWidget* MonthCalendar1;
    QTimeEdit* DateTimePicker1;
    QLineEdit* Edit1;  // the fax number

    void load(const server::JobParams& p);
    void store(server::JobParams& p) const;
};

// Handlers of the grid menus' job and fax commands in the core control's registry;
// each works on the window's grid selection and asks the administration owner.
void installJobCommands(CoreControl& control, MainWindow& window, server::Admin& admin);

}  // namespace kv::ui
