/*
 * Holds the limit values of each tube model and the controller model names, and copies a chosen
 * set into the dialog. LimitSetData indexes kSets by the LimitSet value's position, so the table's
 * order must match the enum's: Kv40W4, Kv50W4, Kv50W10, Kv70W10. WidestLimits folds every set into
 * one range. ApplyLimitSet stores each value in the dialog's fields, shows the kV and uA values in
 * their boxes, and resets both setpoints to zero.
 */
#include "control/limit_set.h"

#include <algorithm>

#include "app/tube_control_dlg.h"
#include "platform/c_numbers.h"

namespace {

// The minima sit just below the whole number, so that a whole-number entry equal to the
// minimum passes the clamp unchanged.
constexpr LimitSetValues kSets[] = {
    // LimitSet::Kv40W4
    {
        .modelName = "Generic X-Ray Tube",
        .defaultKv = 15,
        .kvMin = 9.999999,
        .kvMax = 40,
        .kvPerVolt = 10,
        .defaultUa = 15,
        .uaMin = 4.999999,
        .uaMax = 200,
        .uaPerVolt = 50,
        .converterVref = 4.096,
        .converterCounts = 4096,
        .powerMaxW = 4.0,
        .powerMarginW = 0.05,
        .setpointPowerLimitMw = 3950,
    },
    // LimitSet::Kv50W4
    {
        .modelName = "Generic X-Ray Tube",
        .defaultKv = 15,
        .kvMin = 9.999999,
        .kvMax = 50,
        .kvPerVolt = 12.5,
        .defaultUa = 15,
        .uaMin = 4.999999,
        .uaMax = 200,
        .uaPerVolt = 50,
        .converterVref = 4.096,
        .converterCounts = 4096,
        .powerMaxW = 4.0,
        .powerMarginW = 0.05,
        .setpointPowerLimitMw = 3950,
    },
    // LimitSet::Kv50W10
    {
        .modelName = "Generic X-Ray Tube",
        .defaultKv = 15,
        .kvMin = 9.999999,
        .kvMax = 50,
        .kvPerVolt = 12.5,
        .defaultUa = 15,
        .uaMin = 4.999999,
        .uaMax = 200,
        .uaPerVolt = 50,
        .converterVref = 4.096,
        .converterCounts = 4096,
        .powerMaxW = 10.0,
        .powerMarginW = 0.05,
        .setpointPowerLimitMw = 9950,
    },
    // LimitSet::Kv70W10
    {
        .modelName = "Generic X-Ray Tube",
        .defaultKv = 45,
        .kvMin = 34.999999,
        .kvMax = 70,
        .kvPerVolt = 20,
        .defaultUa = 15,
        .uaMin = 9.999999,
        .uaMax = 143,
        .uaPerVolt = 50,
        .converterVref = 4.096,
        .converterCounts = 4096,
        .powerMaxW = 10.0,
        .powerMarginW = 0.05,
        .setpointPowerLimitMw = 9950,
    },
};

struct ModelEntry {
    const char* shortName;
    const char* usbDescription;
};

// GetModelName reads this table by the model index, and the last entry also stands in for any
// index above 3.
constexpr ModelEntry kModels[] = {
    {"Sarpa", "Sarpa USB Controller"},
    {"Telvo", "Telvo USB Controller"},
    {"Orrin", "Orrin USB Controller"},
    {"Ravlen", "Ravlen Controller"},
};

}  // namespace

const LimitSetValues& LimitSetData(LimitSet set) {
    // No bounds check: the cast is a valid index only because the table has one entry per LimitSet
    // value, in the same order.
    return kSets[static_cast<int>(set)];
}

LimitRange WidestLimits() {
    // Starts from the first set and widens with each one. Over the four sets: kvMin is 9.999999,
    // kvMax is 70, uaMin is 4.999999, uaMax is 200 and powerLimitMw is 9950.
    LimitRange r = {kSets[0].kvMin, kSets[0].kvMax, kSets[0].uaMin, kSets[0].uaMax,
                    kSets[0].setpointPowerLimitMw};
    for (const LimitSetValues& v : kSets) {
        r.kvMin = std::min(r.kvMin, v.kvMin);
        r.kvMax = std::max(r.kvMax, v.kvMax);
        r.uaMin = std::min(r.uaMin, v.uaMin);
        r.uaMax = std::max(r.uaMax, v.uaMax);
        // The power limit takes the largest value, like the maxima, so the widest range allows the
        // highest setpoint power of any model.
        r.powerLimitMw = std::max(r.powerLimitMw, v.setpointPowerLimitMw);
    }
    return r;
}

std::string GetModelName(unsigned modelIndex, bool usbDescription) {
    // An index of 7 gives the same entry as 3.
    const ModelEntry& m = kModels[modelIndex > 3 ? 3 : modelIndex];
    return usbDescription ? m.usbDescription : m.shortName;
}

void CTubeControlDlg::ApplyLimitSet(LimitSet set) {
    const LimitSetValues& v = LimitSetData(set);
    m_modelName = v.modelName;
    m_defaultKv = v.defaultKv;
    SetDlgItemText(IDC_KV_EDIT, Format("%.0f", m_defaultKv));
    m_kvMin = v.kvMin;
    // The "%.0f" rounding shows a minimum such as 9.999999 as "10", the whole number the table's
    // comment refers to.
    SetDlgItemText(IDC_KV_MIN, Format("%.0f", m_kvMin));
    m_kvMax = v.kvMax;
    SetDlgItemText(IDC_KV_MAX, Format("%.0f", m_kvMax));
    m_kvPerVolt = v.kvPerVolt;
    m_defaultUa = v.defaultUa;
    SetDlgItemText(IDC_UA_EDIT, Format("%.0f", m_defaultUa));
    m_uaMin = v.uaMin;
    SetDlgItemText(IDC_UA_MIN, Format("%.0f", m_uaMin));
    m_uaMax = v.uaMax;
    SetDlgItemText(IDC_UA_MAX, Format("%.0f", m_uaMax));
    m_uaPerVolt = v.uaPerVolt;
    // Both setpoints return to zero whenever a set is applied, so none chosen under the earlier
    // limits stays stored.
    m_kvSetpoint = 0;
    m_converterVref = v.converterVref;
    m_uaSetpoint = 0;
    m_converterCounts = v.converterCounts;
    m_powerMaxW = v.powerMaxW;
    m_powerMarginW = v.powerMarginW;
    m_setpointPowerLimitMw = v.setpointPowerLimitMw;
}
