// Tube models and their operating limits.
#pragma once

#include <string>

enum class LimitSet { Kv40W4, Kv50W4, Kv50W10, Kv70W10 };

struct LimitSetValues {
    const char* modelName;
    double defaultKv;
    double kvMin;
    double kvMax;
    double kvPerVolt;
    double defaultUa;
    double uaMin;
    double uaMax;
    double uaPerVolt;
    double converterVref;
    double converterCounts;
    double powerMaxW;
    double powerMarginW;
    double setpointPowerLimitMw;
};

const LimitSetValues& LimitSetData(LimitSet set);

// The lowest minima and highest maxima of all models: what may hold before the model is known.
struct LimitRange {
    double kvMin, kvMax, uaMin, uaMax, powerLimitMw;
};
LimitRange WidestLimits();

// Model index 0..3; any other value counts as 3.
std::string GetModelName(unsigned modelIndex, bool usbDescription);
