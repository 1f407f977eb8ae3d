// How a file name is asked for: the desktop's file dialog, opened without blocking, so that
// ticks and the high-voltage buttons go on meanwhile.
#pragma once

#include <QString>
#include <functional>

class QWidget;

// chosen gets the name, or is not called when the operator cancels.
using FileChooser = std::function<void(QWidget* parent, const QString& caption, const QString& filter,
                                       const QString& suffix, std::function<void(const QString&)> chosen)>;

void ChooseFile(QWidget* parent, const QString& caption, const QString& filter, const QString& suffix,
                std::function<void(const QString&)> chosen);

// Tests put their own chooser in; nullptr restores the desktop's.
void SetFileChooser(FileChooser chooser);
