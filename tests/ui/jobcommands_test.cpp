// The grid menu's job commands on the window's selection, and the "Change Fax Job
// Parameters" dialog; what the commands do is the administration owner's (its own tests).
#include "../server/admin_fixture.h"
#include "ui_support.h"

#include "storage/dbdates.h"
#include "ui/corecontrol.h"
#include "ui/gridmodel.h"
#include "ui/jobcmdwidgets.h"
#include "ui/mainwindow.h"
#include "ui/navtree.h"

#include <QCalendarWidget>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableView>
#include <QTimeEdit>

namespace kvtest {
namespace {

using kv::server::JobParams;
using kv::ui::GridKind;

class JobCommandsTest : public AdminCore {
protected:
    void SetUp() override {
        // Qt needs its application object before any widget is built, so it is created ahead of
        // the core.
        uiApp();
        AdminCore::SetUp();
    }
    // Adds a job that is neither in progress nor processed, so the hold flag is the one state that
    // differs between the test's jobs.
    void job(int index, bool onHold) {
        exec("jobs", "INSERT INTO jobs (JOB_INDEX, JOB_ONHOLD, JOB_ISINPROGRESS, JOB_PROCESSED, JOB_SENDIMMEDIATELY, "
                     "JOB_FAXPHONE) VALUES (?, ?, 0, 0, 1, '5550100')",
             {index, onHold});
    }
    int64_t flag(int index, const char* column) {
        // The column name is joined into the text because SQL can't bind an identifier as a
        // parameter; pass literals only. A missing job gives -1, which can't be mistaken for a
        // flag of 0 or 1.
        auto r = rows("jobs", std::string("SELECT ") + column + " FROM jobs WHERE JOB_INDEX = ?", {index});
        return r.empty() ? -1 : r[0][0].asInt();
    }
};

TEST_F(JobCommandsTest, GridMenuCommandsWorkOnTheWindowsSelection) {
    job(1, false);
    job(2, true);
    job(3, false);
    kv::ui::CoreControl control(w->admin());
    kv::ui::MainWindow window(control);
    kv::ui::installJobCommands(control, window, w->admin());
    window.show();
    ASSERT_TRUE(window.selectPath("Fax Folders\\Fax Jobs"));
    window.RefreshGrid(GridKind::Jobs);
    QTableView* grid = window.grid(GridKind::Jobs);
    kv::ui::GridModel* model = window.model(GridKind::Jobs);
    const int key = model->columnOf("JOB_INDEX");
    // Rows are picked by job key, so the test doesn't depend on the grid's sort order. Select
    // without Clear adds to the selection, leaving jobs 1 and 2 marked.
    for (int row = 0; row < model->rowCount(); ++row)
        if (model->value(row, key).asInt() != 3)
            grid->selectionModel()->select(model->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Each selected job flips from its own state: job 1 goes from 0 to 1 and job 2 from 1 to 0.
    // Job 3 is unselected and stays 0.
    EXPECT_TRUE(window.command(kv::ui::Command::ToggleHoldStatus));
    EXPECT_EQ(flag(1, "JOB_ONHOLD"), 1);
    EXPECT_EQ(flag(2, "JOB_ONHOLD"), 0);
    EXPECT_EQ(flag(3, "JOB_ONHOLD"), 0);
    screenshot(window, "job_commands_jobs_grid");
    // Selecting keeps the queue quiet meanwhile, and lets it run again after.
    EXPECT_TRUE(window.command(kv::ui::Command::SelectAll));
    EXPECT_EQ(grid->selectionModel()->selectedRows().size(), 3);
    EXPECT_TRUE(window.command(kv::ui::Command::DeselectAll));
    EXPECT_TRUE(grid->selectionModel()->selectedRows().isEmpty());
    EXPECT_TRUE(logged("[SetFaxTimer] [SelectAll1Click][Timer On]")) << log();
    EXPECT_TRUE(logged("[SetFaxTimer] [DeselectAll1Click][Timer Off]")) << log();
    EXPECT_TRUE(logged("[SetFaxTimer] [DeselectAll1Click][Timer On]")) << log();
}

TEST(JobParamsDialog, ShowsTheJobAndGivesBackTheChoice) {
    uiApp();
    kv::ui::TFmChangeJobParams d;
    JobParams p;
    p.jobLabel = "Fax Job: 12";
    p.modeLabel = "Job is set to send on 03/20/2024 at 10:30 AM";
    p.sendImmediately = false;
    p.date = kv::encodeDateTime({2024, 3, 20, 0, 0, 0});
    // 1899-12-30 is day zero of this date type, so the value is a bare time of day: 10:30 is
    // 0.4375 of a day.
    p.time = kv::timeOf(kv::encodeDateTime({1899, 12, 30, 10, 30, 0}));
    p.faxNumber = "5550100";
    d.load(p);
    d.show();
    EXPECT_TRUE(d.rbSchedule->isChecked());
    EXPECT_TRUE(d.MonthCalendar1->isEnabled());
    screenshot(d, "change_job_params");
    d.rbImmediate->setChecked(true);
    EXPECT_FALSE(d.DateTimePicker1->isEnabled());
    d.Edit1->setText("5557777");
    // A fresh record, so the values checked below must have come from the dialog and not from p.
    JobParams back;
    d.store(back);
    EXPECT_TRUE(back.sendImmediately);
    // Date and time are given back even though immediate sending has disabled their fields, so the
    // earlier schedule isn't lost.
    EXPECT_EQ(kv::db::DbDate(back.date), "2024-03-20");
    EXPECT_EQ(kv::db::DbTime(back.time), "10:30:00");
    EXPECT_EQ(back.faxNumber, "5557777");
}

}  // namespace
}  // namespace kvtest
