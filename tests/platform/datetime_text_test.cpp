// The date and time texts of messages, mails and reports: every form from one table of
// moments, including the hours where the 12-hour clock turns and a moment a fraction of a
// second before midnight, which must not be carried into the next day.
#include "platform/datetime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kv::encodeDateTime;
using kv::TDateTime;

TEST(DateTimeTexts, EveryFormOfOneMoment) {
    const TDateTime almostMidnight = encodeDateTime({2024, 12, 31, 23, 59, 59}) + 0.6 / 86400.0;
    struct Case {
        TDateTime at;
        const char *shortDate, *folderDate, *longDate, *shortTime, *time24, *timeAmPm;
    } cases[] = {
        {encodeDateTime({2026, 12, 6, 14, 5, 9}), "12/06/2026", "12-06-2026", "Sunday, December 6, 2026",
         "02:05 PM", "14:05:09", "2:05:09 PM"},
        {encodeDateTime({2024, 3, 5, 9, 7, 3}), "03/05/2024", "03-05-2024", "Tuesday, March 5, 2024",
         "09:07 AM", "09:07:03", "9:07:03 AM"},
        {encodeDateTime({2026, 12, 15, 0, 0, 0}), "12/15/2026", "12-15-2026", "Tuesday, December 15, 2026",
         "12:00 AM", "00:00:00", "12:00:00 AM"},
        {encodeDateTime({2024, 2, 29, 12, 0, 0}), "02/29/2024", "02-29-2024", "Thursday, February 29, 2024",
         "12:00 PM", "12:00:00", "12:00:00 PM"},
        {encodeDateTime({2000, 1, 1, 0, 15, 0}), "01/01/2000", "01-01-2000", "Saturday, January 1, 2000",
         "12:15 AM", "00:15:00", "12:15:00 AM"},
        {almostMidnight, "12/31/2024", "12-31-2024", "Tuesday, December 31, 2024",
         "11:59 PM", "23:59:59", "11:59:59 PM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time24);
        EXPECT_EQ(kv::shortDateText(c.at), c.shortDate);
        EXPECT_EQ(kv::folderDateText(c.at), c.folderDate);
        EXPECT_EQ(kv::longDateText(c.at), c.longDate);
        EXPECT_EQ(kv::shortTimeText(c.at), c.shortTime);
        EXPECT_EQ(kv::longTimeText24(c.at), c.time24);
        EXPECT_EQ(kv::longTimeTextAmPm(c.at), c.timeAmPm);
    }
}

TEST(DateTimeTexts, DurationsCountHoursPastADayAndNeverGoNegative) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},          {65, "00:01:05"}, {3 * 3600 + 2 * 60 + 1, "03:02:01"},
        {25 * 3600, "25:00:00"}, {-5, "00:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(kv::durationText(c.seconds / 86400.0), c.text) << c.seconds;
}

}  // namespace
