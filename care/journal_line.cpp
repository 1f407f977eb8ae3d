/*
 * Formats journal entries and finds their files: JournalLine builds a line from stamp, source and
 * cleaned text. JournalFileName and PreviousJournalFileName derive month files from the stamp's
 * first seven characters, "YYYY-MM". LastLines cuts the newest lines out of a file tail, and
 * AppendJournalEntry appends one entry synchronously, outside the Journal's writer thread.
 */
#include "care/journal_line.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace care {

const char* SourceName(Source source) {
    switch (source) {
        case Source::Operator:
            return "operator";
        case Source::Remote:
            return "remote client";
        case Source::Interlock:
            return "interlock poll";
        case Source::Stop:
            return "stop";
        case Source::Timer:
            return "timer";
        case Source::Conditioning:
            return "conditioning";
        case Source::Guardian:
            return "guardian";
        case Source::Program:
            return "program";
    }
    return "program";
}

std::string JournalLine(const std::string& isoStamp, Source source, const std::string& text) {
    std::string line = isoStamp + " " + SourceName(source) + ": ";
    for (char c : text)
        line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    line += '\n';
    return line;
}

std::string JournalFileName(const std::string& isoStamp) {
    return "journal-" + isoStamp.substr(0, 7) + ".txt";
}

std::string PreviousJournalFileName(const std::string& isoStamp) {
    int year = 0, month = 0;
    // A stamp without a year and a month from 1 to 12 gives an empty name, which LoadEarlier
    // treats as no previous file.
    if (isoStamp.size() < 7 || std::sscanf(isoStamp.c_str(), "%4d-%2d", &year, &month) != 2 || month < 1 ||
        month > 12)
        return {};
    // Month 1 steps back to month 12 of the year before.
    if (--month == 0) {
        month = 12;
        --year;
    }
    char name[32];
    std::snprintf(name, sizeof name, "journal-%04d-%02d.txt", year, month);
    return name;
}

std::vector<std::string> LastLines(const std::string& text, size_t count, bool whole) {
    std::vector<std::string> lines;
    size_t end = text.size();
    // A final '\n' ends the last line rather than starting an empty one.
    if (end > 0 && text[end - 1] == '\n')
        --end;
    while (lines.size() < count && end > 0) {
        const size_t start = text.rfind('\n', end - 1);
        if (start == std::string::npos) {
            // The text before the first '\n' may have been cut by a tail read, so it is kept only
            // when whole. For "a\nb\n" with whole false, only "b" is returned.
            if (whole)
                lines.push_back(text.substr(0, end));
            break;
        }
        // Empty lines are skipped.
        if (end > start + 1)
            lines.push_back(text.substr(start + 1, end - start - 1));
        end = start;
    }
    // Lines were gathered newest first; reversing them returns oldest first.
    return {lines.rbegin(), lines.rend()};
}

bool AppendJournalEntry(const std::string& folder, const std::string& isoStamp, Source source,
                        const std::string& text, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string path = folder + "/" + JournalFileName(isoStamp);
    struct stat st {};
    // Opening a named pipe without a reader fails anyway (O_NONBLOCK); this says why.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    bool written = false;
    // The open file is checked again because the path may have been replaced between stat and
    // open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
    } else {
        const std::string line = JournalLine(isoStamp, source, text);
        // One write with O_APPEND: the line lands whole after whatever the program wrote.
        const ssize_t n = ::write(fd, line.data(), line.size());
        // A short write counts as a failure and is reported as "written only in part".
        written = n == static_cast<ssize_t>(line.size());
        if (!written)
            error = path + ": " + (n < 0 ? std::strerror(errno) : "written only in part");
    }
    ::close(fd);
    return written;
}

}  // namespace care
