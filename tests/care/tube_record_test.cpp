/*
 * Tests the tube record's text form and its helper texts. The record round-trips through
 * FormatTubeRecord and ParseTubeRecord. The parser refuses damaged or foreign text with a fixed
 * reason and leaves the output record untouched. Serial, hours, clock, file and folder texts must
 * not depend on the locale.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "care/tube_record.h"
#include "tests/support/test_common.h"

namespace {

// Every field is set, so a round trip that dropped or mixed up any one of them would show.
care::TubeRecord Sample() {
    care::TubeRecord r;
    r.serial = "1118880";
    r.hvOnSeconds = 44442;
    r.switchings = 318;
    r.lastHvOff = "2026-03-09T14:15:03+01:00";
    r.conditioningProfile = "Standard";
    r.conditioningDate = "2026-03-01T08:02:11+01:00";
    r.conditioningOutcome = "completed";
    return r;
}

TEST(TubeRecordFormat, ReadsBackWhatItWroteAndKeepsItsShape) {
    const std::string text = care::FormatTubeRecord(Sample());
    // The shape is a header line, one name=value line per field in a fixed order, then "end".
    EXPECT_EQ(text,
              "RavlenCtrl tube record 1\nserial=1118880\nhv_on_seconds=44442\nhv_on_switchings=318\n"
              "last_hv_off=2026-03-09T14:15:03+01:00\nlast_conditioning_profile=Standard\n"
              "last_conditioning_date=2026-03-01T08:02:11+01:00\nlast_conditioning_outcome=completed\nend\n");
    care::TubeRecord back;
    std::string reason;
    // The second argument is the serial the caller expects; the text's serial line must name that
    // controller.
    ASSERT_TRUE(care::ParseTubeRecord(text, "1118880", back, reason)) << reason;
    EXPECT_EQ(back, Sample());

    // A new record, never switched on, reads back as it was too.
    care::TubeRecord fresh;
    // Only the serial is set; the rest stay at their defaults and must survive formatting and
    // parsing unchanged.
    fresh.serial = "5";
    ASSERT_TRUE(care::ParseTubeRecord(care::FormatTubeRecord(fresh), "5", back, reason)) << reason;
    EXPECT_EQ(back, fresh);
}

TEST(TubeRecordFormat, RefusesWhatIsNotAWholeRecordOfThatController) {
    const std::string good = care::FormatTubeRecord(Sample());
    // Swaps the first occurrence of `from` in the good text, giving a copy broken in one place.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Dropping four characters removes "end\n" entirely, while dropping one or cutting at 37 ends
    // mid-line. Each case pairs a text with the exact reason the parser must give.
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "it is empty"},
        {good.substr(0, good.size() - 4), "it is cut short"},
        {good.substr(0, good.size() - 1), "its last line is cut short"},
        {good.substr(0, 37), "its last line is cut short"},
        {replaced("RavlenCtrl tube record 1", "RavlenCtrl tube record 2"),
         "it does not begin as a tube record of this program"},
        {std::string("\x7f"
                     "ELF\x02\x01\x01\n",
                     8),
         "it does not begin as a tube record of this program"},
        {replaced("serial=1118880", "serial=1118881"), "it is the record of serial number 1118881"},
        {replaced("hv_on_seconds=44442", "hv_on_seconds=4,4442"), "a count is not a whole number"},
        {replaced("hv_on_seconds=44442", "hv_on_seconds=-1"), "a count is not a whole number"},
        {replaced("hv_on_seconds=44442", "hv_on_seconds=99999999999999999999"),
         "a count is not a whole number"},
        {replaced("hv_on_switchings=318\n", ""), "a value is missing"},
        {replaced("hv_on_switchings=318\n", "hv_on_switchings\n"), "line 4 is not name=value"},
        {replaced("last_hv_off=", "serial=1118880\nlast_hv_off="), "line 5 repeats a name"},
        {good + "serial=1\n", "there is more after its end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The record starts out with switchings 7, so any write by a refusing parse is caught.
        care::TubeRecord r = Sample();
        r.switchings = 7;
        std::string reason;
        EXPECT_FALSE(care::ParseTubeRecord(c.text, "1118880", r, reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(r.switchings, 7u) << "a refused file changed the record";
    }
}

// The eight digits the window shows, and the short form older versions wrote, name the same
// controller; a record read in either form takes the eight digits.
TEST(TubeRecordFormat, TheSerialNumberReadsInBothFormsAndIsShownInEightDigits) {
    // Shorter numbers are padded with leading zeros to eight digits.
    EXPECT_EQ(care::SerialText(12345), "00012345");
    EXPECT_EQ(care::SerialText(12345678), "12345678");
    EXPECT_EQ(care::TubeRecordFileName(care::SerialText(1118880)), "tube-01118880.txt");
    const std::string shortText = care::FormatTubeRecord(Sample());  // serial=1118880
    // A text holding the short serial parses for either form of the expected serial. The record
    // then takes the form the caller passed.
    for (const std::string& serial : {std::string("01118880"), std::string("1118880")}) {
        care::TubeRecord r;
        std::string reason;
        EXPECT_TRUE(care::ParseTubeRecord(shortText, serial, r, reason)) << serial << ": " << reason;
        EXPECT_EQ(r.serial, serial);
    }
    care::TubeRecord longForm = Sample();
    longForm.serial = "01118880";
    care::TubeRecord r;
    std::string reason;
    EXPECT_TRUE(care::ParseTubeRecord(care::FormatTubeRecord(longForm), "01118880", r, reason)) << reason;
    // A different serial in the long form is still refused.
    EXPECT_FALSE(care::ParseTubeRecord(care::FormatTubeRecord(longForm), "01118881", r, reason));
}

TEST(TubeRecordFormat, HoursNamesAndFoldersReadTheSameInEveryLocale) {
    // The checks below run in whatever locale this leaves behind. Afterwards the locale is put
    // back to C.
    const bool comma = UseDecimalCommaLocale();
    // Hours are shown to three decimals: 2 s is 0.00056 h, shown as "0.001", and 1 s is 0.00028 h,
    // shown as "0.000". 44442 s is 12.345 h, or 12:20:42 on the clock. The clock's hours are not
    // wrapped at 24.
    const struct {
        uint64_t seconds;
        const char* hours;
        const char* clock;
    } cases[] = {
        {0, "0.000", "0:00:00"},    {1, "0.000", "0:00:01"},       {2, "0.001", "0:00:02"},
        {3599, "1.000", "0:59:59"}, {44442, "12.345", "12:20:42"}, {36'000'000, "10000.000", "10000:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(care::HoursText(c.seconds), c.hours) << c.seconds;
        EXPECT_EQ(care::ClockText(c.seconds), c.clock) << c.seconds;
    }
    // No comma appears anywhere in the record, even under a comma locale.
    EXPECT_EQ(care::FormatTubeRecord(Sample()).find(','), std::string::npos);
    EXPECT_EQ(care::TubeRecordFileName("1118880"), "tube-1118880.txt");
    // The set-aside name keeps the date and time digits and drops the separators and the offset.
    EXPECT_EQ(care::SetAsideName("tube-7.txt", "2026-03-09T14:15:03+01:00"),
              "tube-7.txt.damaged-20260309-141503");
    // The first argument is used only when it is an absolute path. Otherwise the home folder with
    // .local/share is used, and with neither the result is empty.
    EXPECT_EQ(care::DataFolder("/x/data", "/home/op"), "/x/data/RavlenCtrl");
    EXPECT_EQ(care::DataFolder(nullptr, "/home/op"), "/home/op/.local/share/RavlenCtrl");
    EXPECT_EQ(care::DataFolder("", "/home/op"), "/home/op/.local/share/RavlenCtrl");
    EXPECT_EQ(care::DataFolder("relative", "/home/op"), "/home/op/.local/share/RavlenCtrl");
    EXPECT_EQ(care::DataFolder(nullptr, nullptr), "");
    // The C locale is restored before any skip, so later tests start from it.
    std::setlocale(LC_ALL, "C");
    if (!comma)
        GTEST_SKIP() << "no decimal-comma locale here; checked in the C locale only";
}

}  // namespace
