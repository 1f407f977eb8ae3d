/*
 * Writes and reads a tube record's text and derives the strings around it: the serial forms, file
 * names, hour and clock figures and the data folder. FormatTubeRecord and ParseTubeRecord are
 * inverses: every line Format writes is one Parse accepts, and Parse checks the first line, the
 * shape of each line, the closing "end" and the serial before it copies anything into the caller's
 * record.
 */
#include "care/tube_record.h"

#include <cstdio>

#include <charconv>
#include <map>

namespace care {

namespace {

constexpr std::string_view kFirstLine = "RavlenCtrl tube record 1";

// Accepts only plain decimal digits filling the whole text. Nineteen digits is the cap because
// every 19-digit number fits in 64 bits, so from_chars cannot fail on range for accepted lengths.
bool ReadCount(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 19)
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Every value is written as it stands, so a value holding a newline would split its line and make
// the file unreadable to ParseTubeRecord.
std::string FormatTubeRecord(const TubeRecord& r) {
    std::string text(kFirstLine);
    text += '\n';
    auto line = [&text](const char* name, const std::string& value) {
        text += name;
        text += '=';
        text += value;
        text += '\n';
    };
    line("serial", r.serial);
    line("hv_on_seconds", std::to_string(r.hvOnSeconds));
    line("hv_on_switchings", std::to_string(r.switchings));
    line("last_hv_off", r.lastHvOff);
    line("last_conditioning_profile", r.conditioningProfile);
    line("last_conditioning_date", r.conditioningDate);
    line("last_conditioning_outcome", r.conditioningOutcome);
    text += "end\n";
    return text;
}

// The result is built in a local record and moved out only at the end, so every failing path
// leaves the caller's record untouched.
bool ParseTubeRecord(std::string_view text, const std::string& serial, TubeRecord& record,
                     std::string& reason) {
    std::map<std::string, std::string, std::less<>> fields;
    size_t start = 0;
    int lineNumber = 0;
    bool ended = false;
    // Each line must end in '\n'. Empty text never enters the loop, which is how the "it is empty"
    // case below is reached.
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            reason = "its last line is cut short";
            return false;
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // Any line after "end", even an empty one, fails the file.
        if (ended) {
            reason = "there is more after its end";
            return false;
        }
        // The first line is compared exactly, so a carriage return before the newline already
        // fails here.
        if (lineNumber == 1) {
            if (line != kFirstLine) {
                reason = "it does not begin as a tube record of this program";
                return false;
            }
            continue;
        }
        if (line == "end") {
            ended = true;
            continue;
        }
        // The name is everything before the first '=', so the value may itself contain '='. A
        // blank line has no '=' and fails here.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || line.find('\0') != std::string_view::npos) {
            reason = "line " + std::to_string(lineNumber) + " is not name=value";
            return false;
        }
        // Names the reader does not know are stored and then ignored, so unknown lines do not fail
        // the file, but a repeated name does.
        if (!fields.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)))
                 .second) {
            reason = "line " + std::to_string(lineNumber) + " repeats a name";
            return false;
        }
    }
    if (lineNumber == 0) {
        reason = "it is empty";
        return false;
    }
    if (!ended) {
        reason = "it is cut short";
        return false;
    }
    TubeRecord r;
    auto take = [&fields](const char* name, std::string& value) {
        const auto it = fields.find(name);
        if (it == fields.end())
            return false;
        value = it->second;
        return true;
    };
    std::string hvOn, switchings;
    if (!take("serial", r.serial) || !take("hv_on_seconds", hvOn) || !take("hv_on_switchings", switchings) ||
        !take("last_hv_off", r.lastHvOff)) {
        reason = "a value is missing";
        return false;
    }
    // Written by newer versions only, or not at all before the first conditioning run.
    take("last_conditioning_profile", r.conditioningProfile);
    // A missing conditioning line leaves its field empty, the same as a record that has never been
    // conditioned.
    take("last_conditioning_date", r.conditioningDate);
    take("last_conditioning_outcome", r.conditioningOutcome);
    // Older versions wrote the number without its leading zeros: the same controller.
    if (ShortSerial(r.serial) != ShortSerial(serial)) {
        // The serial is checked before the counts, so a file of another controller reports its
        // serial even if its counts are also bad.
        reason = "it is the record of serial number " + r.serial;
        return false;
    }
    // Stores the caller's form of the serial, so a file written with the short form is read back
    // in the eight-digit form.
    r.serial = serial;
    if (!ReadCount(hvOn, r.hvOnSeconds) || !ReadCount(switchings, r.switchings)) {
        reason = "a count is not a whole number";
        return false;
    }
    record = std::move(r);
    return true;
}

// For example, 12345 becomes "00012345". Sixteen bytes hold any int32, sign included.
std::string SerialText(int32_t serial) {
    char text[16];
    std::snprintf(text, sizeof text, "%08d", static_cast<int>(serial));
    return text;
}

std::string ShortSerial(const std::string& serial) {
    const size_t first = serial.find_first_not_of('0');
    // "00012345" becomes "12345". An all-zero serial such as "0000" becomes "0", and an empty
    // serial stays empty.
    return first == std::string::npos ? (serial.empty() ? serial : "0") : serial.substr(first);
}

std::string TubeRecordFileName(const std::string& serial) {
    return "tube-" + serial + ".txt";
}

std::string SetAsideName(const std::string& fileName, const std::string& isoStamp) {
    // "2026-03-09T14:15:03+01:00" -> "20260309-141503"
    std::string compact;
    // Only the first 19 characters of the stamp are used, which drops any zone offset. Digits are
    // kept, 'T' becomes '-', and the date and time separators are dropped.
    for (char c : isoStamp.substr(0, 19)) {
        if (c == 'T')
            compact += '-';
        else if (c >= '0' && c <= '9')
            compact += c;
    }
    return fileName + ".damaged-" + compact;
}

std::string HoursText(uint64_t seconds) {
    // In whole thousandths of an hour, rounded, so that no floating point enters the figure.
    const uint64_t thousandths = (seconds * 1000 + 1800) / 3600;
    // For example, 44442 s gives (44442000 + 1800) / 3600 = 12345 thousandths, so "12.345". For 36
    // s it gives 10, which is padded to "010", so "0.010".
    std::string fraction = std::to_string(thousandths % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    return std::to_string(thousandths / 1000) + "." + fraction;
}

std::string ClockText(uint64_t seconds) {
    auto two = [](uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    // Hours have no upper bound: 90061 s gives "25:01:01".
    return std::to_string(seconds / 3600) + ":" + two(seconds / 60 % 60) + ":" + two(seconds % 60);
}

std::string DataFolder(const char* xdgDataHome, const char* home) {
    // Only an absolute path counts. Each base gets the program's folder name appended; a relative
    // or unset value falls through to the next choice.
    if (xdgDataHome && xdgDataHome[0] == '/')
        return std::string(xdgDataHome) + "/RavlenCtrl";
    if (home && home[0] == '/')
        return std::string(home) + "/.local/share/RavlenCtrl";
    return {};
}

}  // namespace care
