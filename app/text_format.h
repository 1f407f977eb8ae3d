// printf-style formatting into a std::string; the program's texts use the C formats, always
// with '.' as the decimal point.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/c_numbers.h"

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = platform::FormatInCLocale(format, args);
    va_end(args);
    return out;
}
