// The program's numbers are its own protocol: control voltages go through text and back, the
// monitor reads its volts back from the texts it wrote. A desktop language with a decimal
// comma must change neither a byte to the board nor a character in the window.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "resources/resource_ids.h"
#include "tests/control/control_fixture.h"

namespace {

class DecimalCommaTest : public ControlTest {
protected:
    void TearDown() override {
        ControlTest::TearDown();
        std::setlocale(LC_ALL, "C");
    }

    // Everything the board received since the last step and everything the window shows.
    void Note(const std::string& step) {
        trace.push_back("== " + step);
        for (const auto& w : Writes()) {
            std::string hex = "write";
            char byte[4];
            for (uint8_t b : w) {
                std::snprintf(byte, sizeof byte, " %02X", b);
                hex += byte;
            }
            trace.push_back(hex);
        }
        ClearCalls();
        for (const platform::ControlTemplate& c : MainDialogTemplate().controls)
            if (c.id > 0)
                trace.push_back(std::to_string(c.id) + " '" + Text(c.id) + "'" +
                                (Enabled(c.id) ? "" : " disabled"));
    }

    // An older controller (serial below 10000, corrected writes) of model code 1, operated at
    // 30 kV and 99 uA; then a current controller of 40 kV 4 W taken from 20 kV 150 uA to
    // 40 kV 30 uA, which the power limit allows only when the current goes down first.
    std::vector<std::string> RunSessions() {
        trace.clear();
        RestartDialog();
        ravlen_sim_set_controller(0, nullptr, "00001234");
        ravlen_sim_set_model_code(0, 1);
        ConnectReady();
        Note("connected, older controller");
        SetEdits("30", "99");
        Dlg().OnHvOn();
        Note("HV ON at 30 kV 99 uA");
        kvDacVolts.push_back(ravlen_sim_dac_volts(0));
        uaDacVolts.push_back(ravlen_sim_dac_volts(1));
        Tick(3);
        Note("three ticks");
        Dlg().OnHvOff();
        Tick();
        Note("HV OFF");

        RestartDialog();
        ConnectReady();
        Note("connected, 40 kV 4 W");
        SetEdits("20", "150");
        Dlg().OnHvOn();
        Tick(2);
        Note("HV ON at 20 kV 150 uA");
        SetEdits("40", "30");
        Dlg().OnSetHighVoltageAndCurrent();
        Note("40 kV 30 uA applied");
        kvDacVolts.push_back(ravlen_sim_dac_volts(0));
        uaDacVolts.push_back(ravlen_sim_dac_volts(1));
        Tick(2);
        Note("two ticks");
        Dlg().ClickControl(IDC_EXIT);
        Note("Exit");
        return trace;
    }

    std::vector<std::string> trace;
    std::vector<double> kvDacVolts, uaDacVolts;
};

TEST_F(DecimalCommaTest, BoardBytesAndWindowTextsAreTheSameAsInTheCLocale) {
    std::setlocale(LC_ALL, "C");
    const std::vector<std::string> plain = RunSessions();
    if (!UseDecimalCommaLocale())
        GTEST_SKIP() << "no locale with a decimal comma can be made here (localedef)";
    const std::vector<std::string> comma = RunSessions();

    ASSERT_GT(plain.size(), 100u);
    for (size_t i = 0; i < plain.size() && i < comma.size(); ++i)
        ASSERT_EQ(comma[i], plain[i]) << "first difference at line " << i;
    EXPECT_EQ(comma.size(), plain.size());

    // What the board was given, under the comma too: 30 kV and 99 uA on the older
    // controller's 12.5 kV/V and 49 uA/V scales (raised by its correction); 40 kV 30 uA
    // on the 40 kV 4 W tube, whose power stays within its rating.
    ASSERT_EQ(kvDacVolts.size(), 4u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(kvDacVolts[2 + i], kvDacVolts[i], 1e-9);
        EXPECT_NEAR(uaDacVolts[2 + i], uaDacVolts[i], 1e-9);
    }
    EXPECT_NEAR(kvDacVolts[2], 2.448, 0.002);
    EXPECT_NEAR(uaDacVolts[2], 2.020, 0.002);
    EXPECT_NEAR(kvDacVolts[3], 4.0, 0.002);
    EXPECT_NEAR(uaDacVolts[3], 0.6, 0.002);
}

TEST_F(DecimalCommaTest, TypedCommaStillEndsTheNumber) {
    if (!UseDecimalCommaLocale())
        GTEST_SKIP() << "no locale with a decimal comma can be made here (localedef)";
    ConnectReady();
    SetEdits("25,7", "80,9");
    Dlg().OnHvOn();
    EXPECT_EQ(Text(IDC_KV_EDIT), "25");
    EXPECT_EQ(Text(IDC_UA_EDIT), "80");
    EXPECT_EQ(Dlg().m_kvSetpoint, 25);
    EXPECT_EQ(Dlg().m_uaSetpoint, 80);
}

}  // namespace
