// The tube's record: what the program keeps of each controller's tube from run to run, and
// its file. The file is short text, one "name=value" line each, so that an operator can read
// it and a service engineer can compare it with the generator's own figures; it is only ever
// replaced as a whole (see record_store.h), never edited in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace care {

struct TubeRecord {
    std::string serial;  // the controller's serial number in eight digits, as the main window shows it
    // High-voltage time, to the second, and how often the high voltage was switched on.
    uint64_t hvOnSeconds = 0;
    uint64_t switchings = 0;
    // "2026-03-09T14:15:03+01:00"; empty until the first HV OFF.
    std::string lastHvOff;
    // The last conditioning run: its profile, when it ended and how; empty until one ran.
    std::string conditioningProfile;
    std::string conditioningDate;
    std::string conditioningOutcome;

    bool operator==(const TubeRecord&) const = default;
};

// The file's text, ending in a line "end" so that a file cut short shows itself.
std::string FormatTubeRecord(const TubeRecord& record);
// Reads a file's text. False with the reason, in words, when it is not a whole record of
// that serial number; record is then left as it was.
bool ParseTubeRecord(std::string_view text, const std::string& serial, TubeRecord& record,
                     std::string& reason);

// The serial number as the program shows and writes it everywhere: the main window's eight
// digits, leading zeros kept ("00012345").
std::string SerialText(int32_t serial);
// The same number without its leading zeros ("12345"), the form older versions wrote.
std::string ShortSerial(const std::string& serial);

// "tube-01118880.txt": one file per controller in the data folder. Older versions named it by
// the short form; such a file is still read (see record_store.h).
std::string TubeRecordFileName(const std::string& serial);
// The name a damaged file is kept under: "tube-1118880.txt.damaged-20260309-141503".
std::string SetAsideName(const std::string& fileName, const std::string& isoStamp);

// High-voltage time in hours with three decimals ("12.346"), '.' whatever the locale.
std::string HoursText(uint64_t seconds);
// And as the operator reads it: "12:20:42".
std::string ClockText(uint64_t seconds);

// The program's data folder: $XDG_DATA_HOME/RavlenCtrl, where XDG_DATA_HOME defaults to
// ~/.local/share (a relative XDG_DATA_HOME is ignored, as the base directory rules say).
// Empty when neither it nor HOME is set.
std::string DataFolder(const char* xdgDataHome, const char* home);

}  // namespace care
