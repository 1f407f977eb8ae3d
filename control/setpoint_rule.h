// How "Set High Voltage and Current" turns the edits' texts into the setpoints it applies:
// each value clamped to the model's limits, then the current lowered to what the power cap
// allows at that voltage. Standard C++ only: the dialog applies it, and the remote interface
// answers with it what an application would write.
#pragma once

#include <string_view>

// The operator's entry as a number inside [low, high]. Text without a number (and "nan")
// reads 0, so it lands on the minimum; infinities land on the bounds like any other value.
double ClampedEntry(std::string_view text, double low, double high, bool* clamped = nullptr);

// The current at or below the power cap at kv: ua itself while kv * ua stays below the cap,
// else the cap's current (nudged so that the truncation to whole units keeps it).
double PowerCappedUa(double kv, double ua, double powerLimitMw, bool* capped = nullptr);
