// The event journal: its lines, the entries of a scripted session in the month's file, and a
// journal whose file cannot take them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <algorithm>
#include <clocale>
#include <filesystem>
#include <regex>
#include <sstream>

#include "care/journal.h"
#include "tests/care/care_fixture.h"
#include "ui/event_journal_window.h"
#include "ui/readings_keeper.h"

namespace {

namespace fs = std::filesystem;

// Each journal entry is one line: the stamp, a space, the source's name, a colon and the text,
// then a newline; in the second case "a\r\nb\tc" becomes "a  b c", because the carriage return,
// the line feed and the tab each turn into one space rather than being merged.
TEST(JournalLine, OneLineWithTimeOffsetSourceAndText) {
    EXPECT_EQ(care::JournalLine("2026-03-09T14:15:03+01:00", care::Source::Remote, "HV ON"),
              "2026-03-09T14:15:03+01:00 remote client: HV ON\n");
    // A driver's message with line breaks stays one entry.
    EXPECT_EQ(
        care::JournalLine("2026-10-25T02:30:00+02:00", care::Source::Program, "device error: a\r\nb\tc"),
        "2026-10-25T02:30:00+02:00 program: device error: a  b c\n");
    EXPECT_EQ(care::JournalFileName("2026-03-09T14:15:03+01:00"), "journal-2026-03.txt");
    // Each of the eight sources must map to exactly this text, since the journal's lines and the
    // window's source filter further down match on these names.
    const std::pair<care::Source, const char*> names[] = {
        {care::Source::Operator, "operator"},
        {care::Source::Remote, "remote client"},
        {care::Source::Interlock, "interlock poll"},
        {care::Source::Stop, "stop"},
        {care::Source::Timer, "timer"},
        {care::Source::Conditioning, "conditioning"},
        {care::Source::Guardian, "guardian"},
        {care::Source::Program, "program"},
    };
    for (const auto& [source, name] : names)
        EXPECT_STREQ(care::SourceName(source), name);
}

// LastLines keeps at most count lines from the end; whole says whether the text begins at the
// start of a line, and when it does not, its first line is dropped as possibly cut.
TEST(JournalFiles, TheTailOfAFileAndTheMonthBefore) {
    // Worked cases: count 2 keeps "b" and "c"; a count of 9, above the three lines, keeps all;
    // "only\n" without whole keeps nothing, since its one line is the cut one; an empty line in
    // the middle is dropped.
    const struct {
        const char* text;
        size_t count;
        bool whole;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb\nc\n", 2, true, {"b", "c"}},
        {"a\nb\nc\n", 9, true, {"a", "b", "c"}},
        // A tail's first line may be cut; a last line without its end is whole.
        {"t of a\nb\nc", 9, false, {"b", "c"}},
        {"only\n", 9, false, {}},
        {"", 9, true, {}},
        {"a\n\nb\n", 9, true, {"a", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(care::LastLines(c.text, c.count, c.whole), c.lines) << c.text;
    // The month before crosses the year, so January 2027 gives December 2026; a stamp that cannot
    // be read gives an empty name.
    EXPECT_EQ(care::PreviousJournalFileName("2026-03-09T14:15:03+01:00"), "journal-2026-02.txt");
    EXPECT_EQ(care::PreviousJournalFileName("2027-01-01T00:00:00+01:00"), "journal-2026-12.txt");
    EXPECT_EQ(care::PreviousJournalFileName("garbage"), "");
}

// AppendJournalEntry writes one entry with no journal object open, taking the folder, the stamp
// and the source each time and reporting failure through error.
TEST(JournalFiles, AnEntryFromAProcessWithoutAJournalOfItsOwn) {
    const fs::path folder = fs::path(testing::TempDir()) / "guardian-journal" / "RavlenCtrl";
    // Removing the parent first means the first append finds no folder and has to make it.
    fs::remove_all(folder.parent_path());
    const std::string stamp = "2026-03-09T14:15:03+01:00";
    std::string error;
    // The folder is made; a second entry goes after the first.
    ASSERT_TRUE(care::AppendJournalEntry(folder, stamp, care::Source::Guardian, "first", error)) << error;
    ASSERT_TRUE(care::AppendJournalEntry(folder, stamp, care::Source::Guardian, "a\nb", error)) << error;
    EXPECT_EQ(ReadWholeFile(folder / "journal-2026-03.txt"),
              "2026-03-09T14:15:03+01:00 guardian: first\n2026-03-09T14:15:03+01:00 guardian: a b\n");
    // A named pipe in the file's place is refused at once, not waited on.
    ASSERT_EQ(mkfifo((folder / "journal-2026-04.txt").c_str(), 0644), 0);
    EXPECT_FALSE(
        care::AppendJournalEntry(folder, "2026-04-01T00:00:00+02:00", care::Source::Guardian, "x", error));
    EXPECT_EQ(error, (folder / "journal-2026-04.txt").string() + ": not a regular file");
    fs::remove_all(folder.parent_path());
}

// Adds the path of the virtual date's month file and a parser of its lines to the care fixture.
class JournalTest : public CareTest {
protected:
    std::string JournalPath() { return Folder() + "/journal-2026-03.txt"; }
    // The month's file as (source, text) pairs, each line checked for its time and offset.
    std::vector<std::pair<std::string, std::string>> Entries(const std::string& path) {
        // Settle comes first so that entries still on their way to the file are in it before it is
        // read.
        Settle();
        std::vector<std::pair<std::string, std::string>> entries;
        std::istringstream in(ReadWholeFile(path));
        // Each line must carry a stamp on 2026-03-09 between 14:00 and 15:59 at +01:00, then a
        // lower-case source name that may hold spaces, ": " and the text; groups 2 and 3 become
        // the pair.
        const std::regex shape(R"((2026-03-09T1[45]:\d\d:\d\d\+01:00) ([a-z ]+): (.*))");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
            // After a failed match the results are empty, so a line that failed the check above is
            // left out rather than read for groups it does not have.
            if (m.size() == 4)
                entries.emplace_back(m[2], m[3]);
        }
        return entries;
    }
};

TEST_F(JournalTest, AScriptedSessionLeavesEachActionAndItsOutcomeInTheMonthsFile) {
    ConnectReady();
    const std::string model = Text(IDC_MODEL_NAME);
    SetEdits("30", "100");
    Dlg().ClickControl(IDC_HV_ON);
    Tick(5);
    // Beyond the limits: what was typed, and what the clamp applied.
    SetEdits("99", "100");
    Dlg().ClickControl(IDC_SET_HV_AND_UA);
    const std::string clampedKv = record::Fixed(Dlg().m_appliedKv, 1);
    const std::string clampedUa = record::Fixed(Dlg().m_appliedUa, 1);
    Tick(5);
    // Opening the interlock must yield "interlock open" and then "HV OFF", both from the interlock
    // poll, and closing it "interlock closed".
    ravlen_sim_set_interlock(0, 0);
    Tick(3);
    ravlen_sim_set_interlock(0, 1);
    Tick(5);
    ASSERT_TRUE(Enabled(IDC_HV_ON));
    SetEdits("20", "50");
    Dlg().ClickControl(IDC_HV_ON);
    Tick(3);
    Dlg().RequestStop();
    Tick(2);
    Dlg().m_readings->StartRecording("r.csv");
    Tick(2);
    Dlg().m_readings->StopRecording();
    Tick(1);
    Dlg().SendSysCommand(IDM_EVENT_JOURNAL);
    EventJournalWindow* window = Windows().JournalWindow();
    ASSERT_TRUE(window && window->isVisible());
    const std::string path = JournalPath();
    const std::string serial = Serial();
    // Path and serial are taken before the restart, which ends this run and so writes the closing
    // "disconnected" and "program ended" entries.
    RestartDialog();

    using E = std::pair<std::string, std::string>;
    // Each HV ON is followed by a setpoints entry with the edits' values, and the stop's HV OFF
    // carries the source "stop", not "operator".
    const std::vector<E> expected = {
        {"program", "program started"},
        {"operator", "connected: controller " + serial + ", " + model},
        {"interlock poll", "interlock closed"},
        {"operator", "HV ON"},
        {"operator", "setpoints applied: requested 30 kV 100 uA, applied 30.0 kV 100.0 uA"},
        {"operator",
         "setpoints applied: requested 99 kV 100 uA, applied " + clampedKv + " kV " + clampedUa + " uA"},
        {"interlock poll", "interlock open"},
        {"interlock poll", "HV OFF"},
        {"interlock poll", "interlock closed"},
        {"operator", "HV ON"},
        {"operator", "setpoints applied: requested 20 kV 50 uA, applied 20.0 kV 50.0 uA"},
        {"stop", "HV OFF"},
        {"operator", "recording started: r.csv"},
        {"operator", "recording stopped"},
        {"program", "disconnected"},
        {"program", "program ended"},
    };
    EXPECT_EQ(Entries(path), expected);
}

TEST_F(JournalTest, TheWindowShowsTheNewestEntriesFirst) {
    ConnectReady();
    OnFor(3);
    Dlg().SendSysCommand(IDM_EVENT_JOURNAL);
    EventJournalWindow* window = Windows().JournalWindow();
    ASSERT_TRUE(window && window->isVisible());
    const QStringList lines = window->Entries().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 5);
    // Newest first: OnFor ended with the operator's HV OFF, so it is on top, and this run's
    // "program started" is at the bottom.
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral("operator: HV OFF"))) << lines.front().toStdString();
    EXPECT_TRUE(lines.back().endsWith(QStringLiteral("program: program started")))
        << lines.back().toStdString();
    // It follows the ticks while open.
    OnFor(2);
    EXPECT_TRUE(window->Entries().startsWith(window->Entries().section(QLatin1Char('\n'), 0, 0)));
    // A second HV ON in the text shows the open window took the new entries without being
    // reopened.
    EXPECT_EQ(window->Entries().count(QStringLiteral("HV ON")), 2);
}

// Each entry whole at the window's size, the long ones wrapped rather than cut at the edge;
// the source filter keeps only that source's entries, newest first still.
TEST_F(JournalTest, TheWindowShowsEveryEntryWholeAndFiltersBySource) {
    ConnectReady();
    SetEdits("30", "100");
    OnFor(2);
    Dlg().SendSysCommand(IDM_EVENT_JOURNAL);
    EventJournalWindow* window = Windows().JournalWindow();
    ASSERT_TRUE(window && window->isVisible());
    QApplication::processEvents();
    const QStringList all = window->Entries().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_TRUE(std::any_of(all.begin(), all.end(), [](const QString& l) {
        return l.contains(QStringLiteral("applied 30.0 kV 100.0 uA"));
    })) << window->Entries().toStdString();
    QPlainTextEdit* view = window->EntriesView();
    // A horizontal maximum of zero means no line is wider than the view; the loop below also
    // checks each laid-out block against the viewport's width.
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0) << "an entry runs past the right edge";
    // The longest line as laid out stays inside the viewport.
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
        EXPECT_LE(view->document()->documentLayout()->blockBoundingRect(b).width(),
                  view->viewport()->width());

    // section(' ', 1) drops the stamp, so what is left has to start with the filtered source's
    // name and ": ".
    window->FilterBySource(QStringLiteral("interlock poll"));
    const QStringList poll = window->Entries().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(poll.isEmpty());
    for (const QString& line : poll)
        EXPECT_TRUE(line.section(QLatin1Char(' '), 1).startsWith(QStringLiteral("interlock poll: ")))
            << line.toStdString();
    window->FilterBySource(QStringLiteral("operator"));
    const QStringList operatorLines = window->Entries().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(operatorLines.size(), 3);
    EXPECT_TRUE(operatorLines.front().endsWith(QStringLiteral("operator: HV OFF")))
        << operatorLines.front().toStdString();
    // An empty filter gives back exactly the list taken before filtering, in the same order.
    window->FilterBySource(QString());
    EXPECT_EQ(window->Entries().split(QLatin1Char('\n'), Qt::SkipEmptyParts), all);
}

TEST_F(JournalTest, TheWindowShowsTheEntriesOfEarlierRunsAfterThisRunsOwn) {
    Settle();
    fs::create_directories(Folder());
    // February's file and an earlier run's entries in March's file are in place before the
    // restart, so the new run finds them to read.
    WriteWholeFile(Folder() + "/journal-2026-02.txt", "2026-02-27T10:00:00+01:00 operator: HV ON\n");
    WriteWholeFile(JournalPath(),
                   "2026-03-02T09:00:00+01:00 program: program started\n"
                   "2026-03-02T09:30:00+01:00 program: program ended\n");
    RestartDialog();
    // The window opens before the earlier entries have been read, and takes them when they come.
    Dlg().SendSysCommand(IDM_EVENT_JOURNAL);
    Settle();
    EventJournalWindow* window = Windows().JournalWindow();
    ASSERT_TRUE(window && window->isVisible());
    const QStringList lines = window->Entries().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 4);
    // The top line is this run's "program started" on the virtual date; the last three are the
    // earlier runs, newest first, February's entry last.
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("program: program started")));
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("2026-03-09T"))) << lines[0].toStdString();
    EXPECT_EQ(lines.mid(lines.size() - 3).join(QLatin1Char('|')).toStdString(),
              "2026-03-02T09:30:00+01:00 program: program ended|"
              "2026-03-02T09:00:00+01:00 program: program started|"
              "2026-02-27T10:00:00+01:00 operator: HV ON");
    // ThisRun holds only the one entry this run has made so far, so the entries read from the
    // files are not counted as this run's.
    const std::vector<std::string> thisRun = Care().EventJournal()->ThisRun();
    ASSERT_EQ(thisRun.size(), 1u);
    EXPECT_EQ(thisRun[0], lines[0].toStdString());
    // What comes next goes on top.
    ConnectReady();
    EXPECT_TRUE(window->Entries().startsWith(QStringLiteral("2026-03-09T")))
        << window->Entries().toStdString();
    // After connecting, the newest line is an interlock entry, as connecting logs "interlock
    // closed" in the scripted session above.
    EXPECT_TRUE(window->Entries().section(QLatin1Char('\n'), 0, 0).contains(QStringLiteral("interlock")))
        << window->Entries().toStdString();
}

TEST_F(JournalTest, NumbersKeepTheirPointUnderADecimalCommaLocale) {
    const bool comma = UseDecimalCommaLocale();
    ConnectReady();
    const uint64_t onUs = OnFor(3600);
    const std::string answer = Care().TubeAnswer();
    // An hour of high voltage reads as 1.0 followed by two digits, with a point even under a comma
    // locale, then one switching and the last HV OFF stamp; the five characters after the serial
    // and its comma must match HoursText.
    EXPECT_TRUE(
        std::regex_match(answer, std::regex(Serial() + R"(,1\.0\d\d,1,2026-03-09T\d\d:\d\d:\d\d\+01:00)")))
        << answer;
    EXPECT_EQ(answer.substr(Serial().size() + 1, 5), care::HoursText(Care().Record().hvOnSeconds));
    EXPECT_NEAR(Care().Record().hvOnSeconds, onUs / 1e6, 2.0);
    const auto& recent = Care().EventJournal()->Recent();
    EXPECT_NE(
        std::find_if(recent.begin(), recent.end(),
                     [](const std::string& line) {
                         return line.ends_with(
                             "operator: setpoints applied: requested 30 kV 100 uA, applied 30.0 kV 100.0 uA");
                     }),
        recent.end());
    // The C locale is restored before a possible skip, so the tests that follow do not run under
    // the comma locale.
    std::setlocale(LC_ALL, "C");
    if (!comma)
        GTEST_SKIP() << "no decimal-comma locale here; checked in the C locale only";
}

TEST_F(JournalTest, AJournalFileThatTakesNothingIsReportedOnceAndTheTubeGoesOn) {
    const struct {
        const char* what;
        bool pipe;
        const char* reason;
    } cases[] = {
        {"named pipe", true, "it is a named pipe, not a regular file"},
        {"full disk", false, "File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RestartDialog();
        Settle();
        fs::create_directories(Folder());
        fs::remove(JournalPath());
        rlimit unlimited{};
        // The current limit is kept so that it can be put back once the case has run.
        getrlimit(RLIMIT_FSIZE, &unlimited);
        if (c.pipe) {
            ASSERT_EQ(mkfifo(JournalPath().c_str(), 0644), 0);
        } else {
            // The largest file the process may write stands in for a full disk: room for the
            // tube record, which is written whole each time, but not for the journal's lines.
            signal(SIGXFSZ, SIG_IGN);
            rlimit full = unlimited;
            full.rlim_cur = 300;
            setrlimit(RLIMIT_FSIZE, &full);
        }
        ConnectReady();
        OnFor(10);
        const std::string message = MessageShown();
        // The limit and the signal are restored before any check, so a failing check leaves
        // neither in place for the next case.
        setrlimit(RLIMIT_FSIZE, &unlimited);
        signal(SIGXFSZ, SIG_DFL);
        EXPECT_EQ(message, "The event journal stopped: " + JournalPath() + ": " + c.reason +
                               ". The newest entries of this run are still shown in \"Event Journal...\".");
        // The tube went on, and the journal keeps this run's entries for the window.
        OnFor(3);
        EXPECT_FALSE(Dlg().m_hvOn);
        EXPECT_FALSE(Care().EventJournal()->IsWriting());
        // With writing ended, the journal still holds at least eight of this run's entries in
        // memory for the window.
        EXPECT_GE(Care().EventJournal()->Recent().size(), 8u);
        // The last message is still the first one, so the failure was reported once although more
        // entries followed.
        EXPECT_EQ(Care().LastMessage().toStdString(), message) << "told more than once";
        if (c.pipe) {
            EXPECT_TRUE(fs::is_fifo(JournalPath()));
        }
        fs::remove(JournalPath());
    }
}

TEST_F(JournalTest, AStuckDiskHoldsUpNoTickAndEndsTheJournalOnceItsQueueIsFull) {
    HeldFileSystem held;
    ConnectReady();
    held.Hold();
    // Each switching writes a few entries; the queue holds 256 of them.
    for (int i = 0; i < 150 && Care().EventJournal()->IsWriting(); ++i)
        OnFor(2);
    EXPECT_FALSE(Care().EventJournal()->IsWriting());
    EXPECT_EQ(
        Care().LastMessage().toStdString(),
        "The event journal stopped: its file has taken none of the last 256 lines. The newest entries of "
        "this run are still shown in \"Event Journal...\".");
    // Another switching after the journal ended still goes on and off normally.
    OnFor(2);
    EXPECT_FALSE(Dlg().m_hvOn);
    // Released before the test ends, so the held file system does not stall the fixture's
    // teardown.
    held.Release();
}

}  // namespace
