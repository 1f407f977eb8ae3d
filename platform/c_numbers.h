// Numbers in the program's own texts: the C library's printf rules with '.' as the decimal
// point, whatever language the desktop session asks for. These texts are read back by the
// program (control voltages, monitor volts, the edits it rewrites) and their values go to
// the board, so a locale with a decimal comma must never reach them.
#pragma once

#include <cstdarg>
#include <string>

namespace platform {

// vsnprintf into a string, in the "C" locale for this call alone (other threads and the
// process's own locale are untouched).
std::string FormatInCLocale(const char* format, va_list args);

// Sets the process's numeric conventions back to "C" after the toolkit has taken the
// user's locale, so that no C library call of the program formats or reads a decimal comma.
void PinNumericLocale();
// The name of the process's numeric locale as the C library reports it.
std::string NumericLocaleName();

}  // namespace platform

// printf-style formatting into a std::string, as FormatInCLocale: every text of the program
// that carries a number is made with this.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string
Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = platform::FormatInCLocale(format, args);
    va_end(args);
    return out;
}
