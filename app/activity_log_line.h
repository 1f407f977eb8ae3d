// The activity log's file and the form of its lines, "YYYYMMDD_HHMMSS - message" with CR LF.
// Qt-free and header only: ravlen-usb's guardian appends its line in the same form once the
// program is gone, and it is built without the program's library.
#pragma once

#include <cstdio>
#include <string>

#include "platform/clock.h"

// In the program's current folder.
constexpr const char* kActivityLogFileName = "RavlenLog.txt";

inline std::string ActivityLogStamp(const platform::LocalDateTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

// Writes one line to the log, opened with `mode` ("wb" starts it anew, "ab" appends);
// false when the file could not be written.
inline bool WriteActivityLogLine(const char* mode, const platform::LocalDateTime& t,
                                 const std::string& message) {
    std::FILE* f = std::fopen(kActivityLogFileName, mode);
    if (!f)
        return false;
    const std::string line = ActivityLogStamp(t) + " - " + message + "\r\n";
    const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    return std::fclose(f) == 0 && written;
}
