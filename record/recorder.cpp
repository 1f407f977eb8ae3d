#include "record/recorder.h"

namespace record {

namespace {

std::string g_startRecordPath;

}  // namespace

bool Recorder::Start(const std::string& path, uint64_t nowUs, std::string& error) {
    Stop();
    if (!m_file.Open(path, error))
        return false;
    m_lead.clear();
    // A row cut short by an earlier crash keeps its line; the next rows start on their own.
    if (m_file.EndedMidLine())
        m_lead = "\r\n";
    if (m_file.WasEmpty())
        m_lead = CsvHeader();
    m_path = path;
    m_startUs = nowUs;
    return true;
}

bool Recorder::Record(const Reading& reading, uint64_t nowUs, std::string& error) {
    if (!m_file.IsOpen())
        return false;
    const double seconds = static_cast<double>(nowUs - m_startUs) / 1e6;
    // The header goes out with the first row, in one append: the file never holds a header
    // without the row it announces, nor a row without its header.
    std::string bytes = m_lead + CsvRow(reading, seconds);
    if (m_file.Append(bytes, error)) {
        m_lead.clear();
        return true;
    }
    m_file.Close();
    return false;
}

void Recorder::Stop() {
    m_file.Close();
}

void RecordFromStart(const std::string& path) {
    g_startRecordPath = path;
}

std::string TakeStartRecordPath() {
    std::string path;
    path.swap(g_startRecordPath);
    return path;
}

}  // namespace record
