// The event journal's lines and files, apart from the journal's writer: standard C++ only, so
// that ravlen-usb's guardian, which has no journal of its own, can add its entry when it
// switches the high voltage off after the program.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace care {

enum class Source { Operator, Remote, Interlock, Stop, Timer, Conditioning, Guardian, Program };
const char* SourceName(Source source);

// One line with its line end; line breaks and other control characters in the text (a
// driver's message) become spaces, so that every entry stays one line.
std::string JournalLine(const std::string& isoStamp, Source source, const std::string& text);
// The month's file for a stamp "2026-03-09T...": "journal-2026-03.txt".
std::string JournalFileName(const std::string& isoStamp);
// The file of the month before: "journal-2026-02.txt"; empty for a stamp it cannot read.
std::string PreviousJournalFileName(const std::string& isoStamp);
// The last `count` whole lines of a text, oldest first, without their line ends; a first line
// that may have been cut (the text is a file's tail) is left out unless the text is whole.
std::vector<std::string> LastLines(const std::string& text, size_t count, bool whole);

// Appends one entry to the month's file in the data folder (made when missing) at once, for a
// process without a journal of its own. Regular files only: a named pipe in its place is
// refused rather than waited on. False with the reason when the entry could not be written.
bool AppendJournalEntry(const std::string& folder, const std::string& isoStamp, Source source,
                        const std::string& text, std::string& error);

}  // namespace care
