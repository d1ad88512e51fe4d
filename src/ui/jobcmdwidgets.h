// The widgets of the job and fax commands: the "Change Fax Job Parameters" dialog, and the
// one function that gives the main window's grid menus their job and fax command handlers.
#pragma once

#include "ui/jobcommands.h"

#include <QDialog>

class QCalendarWidget;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTimeEdit;

namespace kv::server {
class TFmKVServer2Main;
}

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

    void load(const JobCmdParams& p);
    void store(JobCmdParams& p) const;
};

// Handlers of the grid menus' job and fax commands, by command name, on the core's control;
// each works on the window's grid selection.
void installJobCommands(CoreControl& control, MainWindow& window, server::TFmKVServer2Main& core);

}  // namespace kv::ui
