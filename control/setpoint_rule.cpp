/*
 * Reads an edit's text as a number kept within [low, high], and lowers a current to what the power
 * limit allows at a voltage; each reports through an optional flag whether it changed the value.
 */
#include "control/setpoint_rule.h"

#include "control/text_numbers.h"

namespace {

// Lifts the cap's current over rounding error, so a quotient meant to be 100 that comes out a hair
// below still truncates to 100.
constexpr double kPowerCapNudge = 1e-9;

}  // namespace

double ClampedEntry(std::string_view text, double low, double high, bool* clamped) {
    const double raw = ReadLeadingNumber(text);
    double value = raw;
    if (value < low)
        value = low;
    if (value > high)
        value = high;
    if (clamped != nullptr)
        *clamped = value != raw;
    return value;
}

double PowerCappedUa(double kv, double ua, double powerLimitMw, bool* capped) {
    const bool over = kv * ua >= powerLimitMw;
    if (capped != nullptr)
        *capped = over;
    return over ? powerLimitMw / kv + kPowerCapNudge : ua;
}
