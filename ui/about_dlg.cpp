#include "ui/about_dlg.h"

#include <QScreen>

#include "platform/file_version_info.h"
#include "resources/resource_ids.h"

// __DATE__ and __TIME__ are fixed when this file is compiled, so they stamp this file's last
// compile.
const char* const kBuildDate = __DATE__;
const char* const kBuildTime = __TIME__;

CAboutDlg::CAboutDlg(QWidget* owner) : platform::DialogWindow(AboutDialogTemplate(), owner) {}

CAboutDlg::~CAboutDlg() = default;

bool CAboutDlg::OnInitDialog() {
    platform::DialogWindow::OnInitDialog();
    if (QWidget* owner = parentWidget()) {
        const QRect o = owner->frameGeometry();
        // The owner's frame centre, less half the dialog's size, becomes the dialog's top-left,
        // which puts the two centres together.
        move(o.center() - QPoint(width() / 2, height() / 2));
    }
    {
        CFileVersionInfo info;
        SetDlgItemText(1084, info.GetFileDescription());
        SetDlgItemText(1089, info.GetProductVersion());
        SetDlgItemText(1085, info.GetLegalCopyright());
        SetDlgItemText(1086, kBuildDate);
        SetDlgItemText(1087, kBuildTime);
    }
    return true;
}
