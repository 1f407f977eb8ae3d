/*
 * Tests the About box that the main dialog opens from its window menu. A modal-dialog hook set in
 * SetUp copies the six label texts and the caption of each box shown into `shown`, then ends the
 * box with IDOK, so each command returns at once and adds one record per opening. The tests cover
 * which command values open the box, the texts of each version-block build, the raw block, a
 * renamed copy of the executable, and how each label handles an ampersand.
 */
#include <QLabel>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "platform/file_version_info.h"
#include "platform/version_resource.h"
#include "tests/support/dialog_fixture.h"
#include "ui/about_dlg.h"

namespace {

struct Shown {
    std::string description, version, copyright, date, time, versionLabel, caption;
};

// Opens the About box through the window menu and records what it shows.
class AboutBox : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        platform::SetModalDialogHook([this](platform::DialogWindow& box) {
            shown.push_back({box.GetDlgItemText(1084), box.GetDlgItemText(1089), box.GetDlgItemText(1085),
                             box.GetDlgItemText(1086), box.GetDlgItemText(1087), box.GetDlgItemText(1088),
                             box.windowTitle().toStdString()});
            box.EndDialog(platform::IDOK);
        });
    }
    void TearDown() override {
        // Cleared before the base teardown because the hook captures `this`.
        platform::SetModalDialogHook(nullptr);
        DialogTest::TearDown();
    }
    std::vector<Shown> shown;
};

}  // namespace

TEST_F(AboutBox, WindowMenuCommandsOpenItByTheirHighBits) {
    // Only the bits above the lowest four count: 16, 17 and 31 share them and open the box, while
    // 15, 32 and SC_MINIMIZE do not.
    struct {
        unsigned command;
        bool opens;
    } cases[] = {{16, true},  {17, true},  {31, true},
                 {32, false}, {15, false}, {platform::SC_MINIMIZE, false}};
    for (const auto& c : cases) {
        const size_t before = shown.size();
        Dlg().SendSysCommand(c.command);
        EXPECT_EQ(shown.size() - before, c.opens ? 1u : 0u) << c.command;
    }
    EXPECT_FALSE(Dlg().IsEnded());
}

TEST_F(AboutBox, ShowsTheVersionBlockAndTheBuildStamp) {
    Dlg().SendSysCommand(IDM_ABOUTBOX);
    Dlg().SendSysCommand(IDM_ABOUTBOX);
    ASSERT_EQ(shown.size(), 2u);
    const Shown& s = shown[0];
    EXPECT_EQ(s.caption, "About Corvane Ravlen");
    EXPECT_EQ(s.versionLabel, "Version ");
    // A three-letter month, a day padded with a space when below ten, and a four-digit year.
    EXPECT_TRUE(std::regex_match(s.date, std::regex("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}"))) << s.date;
    EXPECT_TRUE(std::regex_match(s.time, std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"))) << s.time;
#if defined(ABOUT_BLOCK_NONE)
    EXPECT_EQ(s.description, "");
    EXPECT_EQ(s.version, "");
    EXPECT_EQ(s.copyright, "");
#else
    EXPECT_EQ(s.description, "Ravlen Controller Application");
    EXPECT_EQ(s.version, "1, 0, 0, 10");
#if defined(ABOUT_BLOCK_NO_COPYRIGHT)
    EXPECT_EQ(s.copyright, "");
#else
    EXPECT_EQ(s.copyright, "Copyright (C) 2015 Corvane");
#endif
#endif
    // Each opening reads the file again and shows the same.
    EXPECT_EQ(shown[1].description, s.description);
    EXPECT_EQ(shown[1].copyright, s.copyright);
}

#if defined(ABOUT_BLOCK_FULL)
TEST_F(AboutBox, VersionBlockCarriesTheFixedPartAndTranslation) {
    CFileVersionInfo info;
    EXPECT_EQ(info.Translation(), "040904b0");
    EXPECT_EQ(info.QueryValue("Comments"), "Ravlen USB X-Ray Tube Controller 40kV, 50kV, 70kV");
    EXPECT_EQ(info.QueryValue("ProductName"), "Ravlen ");
    EXPECT_EQ(info.QueryValue("OriginalFilename"), "RavlenCtrl.EXE");
    EXPECT_EQ(info.QueryValue("NoSuchKey"), "");
    std::vector<uint8_t> block, fixed;
    // The size is asked for first and handed to the block read.
    ASSERT_TRUE(platform::GetFileVersionInfo(info.FileName(),
                                             platform::GetFileVersionInfoSize(info.FileName()), block));
    ASSERT_TRUE(platform::VerQueryValue(block, "\\", fixed));
    platform::FixedFileInfo f;
    ASSERT_EQ(fixed.size(), sizeof f);
    std::memcpy(&f, fixed.data(), sizeof f);
    // High word 1 and low word 0 here, then 0 and 10 in fileVersionLS: together the 1, 0, 0, 10
    // shown as text.
    EXPECT_EQ(f.fileVersionMS, 0x00010000u);
    EXPECT_EQ(f.fileVersionLS, 0x0000000Au);
    EXPECT_EQ(f.productVersionLS, 0x0000000Au);
}

TEST(AboutBoxRenamed, ARenamedCopyStillFindsItsBlock) {
    // The child run sets this variable, so the copy does not launch yet another copy.
    if (getenv("RAVLEN_RENAMED_CHILD"))
        GTEST_SKIP();
    ScratchDirectory dir;
    const std::string copy = dir.Path() + "/OtherName";
    std::filesystem::copy_file(platform::RunningExecutablePath(), copy);
    const std::string cmd =
        "RAVLEN_RENAMED_CHILD=1 QT_QPA_PLATFORM=offscreen '" + copy +
        "' --gtest_filter=AboutBox.ShowsVersionTexts:AboutBox.ShowsTheVersionBlockAndTheBuildStamp"
        " > child.txt 2>&1";
    // Zero only when the child's command exits cleanly, which the test binary does when none of
    // its selected tests fail.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}
#endif

TEST_F(AboutBox, AmpersandsShowAsIsOnlyWhereTheTemplateSaysSo) {
    CAboutDlg box;
    box.Create();
    for (int id : {1084, 1085, 1086, 1087, 1088, 1089})
        box.SetDlgItemText(id, "R&D");
    for (int id : {1084, 1088, 1089})
        EXPECT_EQ(static_cast<QLabel*>(box.Control(id))->text().toStdString(), "R&D") << id;
    for (int id : {1085, 1086, 1087})
        EXPECT_EQ(static_cast<QLabel*>(box.Control(id))->text().toStdString(), "RD") << id;
    box.Destroy();
}
