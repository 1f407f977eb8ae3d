#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <cstdio>

#include "app/tube_control_app.h"
#include "record/recorder.h"

int main(int argc, char** argv) {
    // A second copy ends before it creates anything visible.
    if (instanceMutexError == platform::kErrorAlreadyExists)
        return 0;
    QApplication app(argc, argv);

    QCommandLineParser parser;
    const QCommandLineOption recordOption(
        QStringLiteral("record"),
        QStringLiteral(
            "Record the readings of every monitor tick into FILE (CSV), appending when it exists."),
        QStringLiteral("FILE"));
    parser.addOption(recordOption);
    // Arguments the program does not know were always ignored; a mistake is said, not fatal.
    if (!parser.parse(QCoreApplication::arguments()))
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
    if (parser.isSet(recordOption))
        record::RecordFromStart(QFile::encodeName(parser.value(recordOption)).toStdString());

    theApp.InitInstance();
    return 0;
}
