// The readings file: one CSV row per monitor tick, each handed to the system when its tick
// ends. It reports a failure once and then records nothing more; it never retries.
#pragma once

#include <cstdint>
#include <string>

#include "platform/append_file.h"
#include "record/reading.h"

namespace record {

class Recorder {
public:
    // Starts recording into the file, appending when it exists (the header only goes into a
    // new, empty file, with the first row). nowUs is the program's clock at the start. False
    // with the reason when the file cannot be opened for writing.
    bool Start(const std::string& path, uint64_t nowUs, std::string& error);
    // Writes the tick's row. On failure recording has stopped, with the reason.
    bool Record(const Reading& reading, uint64_t nowUs, std::string& error);
    void Stop();
    bool IsRecording() const { return m_file.IsOpen(); }
    const std::string& Path() const { return m_path; }

private:
    platform::AppendFile m_file;
    std::string m_path;
    std::string m_lead;  // what goes before the first row
    uint64_t m_startUs = 0;
};

// The file named on the command line: recording into it starts with the main window.
void RecordFromStart(const std::string& path);
// That file, once; empty when none was named or it was taken already.
std::string TakeStartRecordPath();

}  // namespace record
