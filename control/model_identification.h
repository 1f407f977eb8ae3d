// The controller's serial number and what it says about the tube (pure: no dialog, no library).
#pragma once

#include <cstddef>

// The set that the serial number class selects, if any.
enum class SerialClass { Old, NewGeneration, HighSerial };
SerialClass ClassifySerial(int serialNumber);

// The decimal value of the first eight characters by the C library's rule. Reads at most
// `length` bytes, so an unterminated buffer is safe.
int SerialNumberValue(const char* text, size_t length);
