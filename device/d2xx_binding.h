// The D2XX driver library, loaded at run time by name, and its fifteen entry points.
#pragma once

#include <string>

#include "device/d2xx_api.h"

// Platform name of the driver library.
#ifdef _WIN32
constexpr const char* kD2xxLibraryName = "Ftd2xx.dll";
#else
constexpr const char* kD2xxLibraryName = "libftd2xx.so";
#endif

// One slot per entry point, null until resolved.
struct D2xxBinding {
#define RAVLEN_D2XX_SLOT(name, type, suffix) type name = nullptr;
    RAVLEN_D2XX_ENTRY_POINTS(RAVLEN_D2XX_SLOT)
#undef RAVLEN_D2XX_SLOT
};

// The fifteen names in the order they are resolved, and the message logged when the
// library lacks one.
constexpr int kD2xxEntryCount = RAVLEN_D2XX_ENTRY_COUNT;
static_assert(kD2xxEntryCount == 15);
extern const char* const kD2xxEntryNames[kD2xxEntryCount];
extern const char* const kD2xxMissingMessages[kD2xxEntryCount];

// Text used at a call site whose entry point is unresolved: the name + " is not valid!".
std::string NotValidMessage(const char* entryName);
