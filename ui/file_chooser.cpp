/*
 * Asks for a file name to save to, through the chooser that SetFileChooser installed or, when none
 * is set, through a non-modal desktop save dialog. The dialog deletes itself on closing and calls
 * back only when a file is selected.
 */
#include "ui/file_chooser.h"

#include <QFileDialog>

#include "ui/window_placement.h"

namespace {

FileChooser g_fileChooser;

void DesktopFileChooser(QWidget* parent, const QString& caption, const QString& filter, const QString& suffix,
                        std::function<void(const QString&)> chosen) {
    auto* dialog = new QFileDialog(parent, caption, QString(), filter);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(suffix);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Not modal: the high-voltage buttons must stay within reach while the operator chooses.
    dialog->setWindowModality(Qt::NonModal);
    // The dialog is the connection's context, so the connection ends with it; cancelling never
    // calls chosen.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [chosen](const QString& file) { chosen(file); });
    ShowClearOfHvOff(*dialog);
}

}  // namespace

void SetFileChooser(FileChooser chooser) {
    g_fileChooser = std::move(chooser);
}

void ChooseFile(QWidget* parent, const QString& caption, const QString& filter, const QString& suffix,
                std::function<void(const QString&)> chosen) {
    // An empty function, such as the one nullptr leaves, falls back to the desktop dialog.
    if (g_fileChooser)
        g_fileChooser(parent, caption, filter, suffix, std::move(chosen));
    else
        DesktopFileChooser(parent, caption, filter, suffix, std::move(chosen));
}
