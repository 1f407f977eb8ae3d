// After an interlock trip the tube stays off: whatever was under way when the interlock
// opened (the operator's HV ON, a timed exposure, a conditioning run) does not switch it on
// again by itself once the interlock is closed, however many ticks pass and whatever falls
// due meanwhile; only a new request does. Virtual time.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <functional>
#include <stdexcept>
#include <string>

#include "care/conditioning_runner.h"
#include "care/timed_exposure.h"
#include "tests/care/care_fixture.h"

namespace {

constexpr uint8_t kEnableLines = 0x60;

class NoSwitchOnAfterTrip : public CareTest {
protected:
    // Lets queued work run, as the event loop would between two ticks.
    static void Turn() {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    static bool EnablesHigh() { return (ravlen_sim_low_lines() & kEnableLines) != 0; }

    static const care::ConditioningProfile& Standard() {
        for (const care::ConditioningProfile& p : care::BuiltInProfiles())
            if (p.name == "Standard")
                return p;
        throw std::runtime_error("no profile Standard");
    }
};

TEST_F(NoSwitchOnAfterTrip, NothingThatWasUnderWaySwitchesOnAgain) {
    const struct {
        const char* name;
        std::function<void()> start;
    } cases[] = {
        {"the operator's HV ON", [this] { Dlg().ClickControl(IDC_HV_ON); }},
        {"a timed exposure",
         [this] {
             ASSERT_EQ(Care().Exposure()->Start("60", "30", "100"), QString());
             Turn();
         }},
        {"a conditioning run",
         [this] {
             std::string why;
             ASSERT_TRUE(Care().Conditioning().Start(Standard(), false, why)) << why;
             Turn();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestartDialog();
        ConnectReady();
        SetEdits("30", "100");
        c.start();
        ASSERT_TRUE(Dlg().m_hvOn);
        Tick(2);
        Turn();

        ravlen_sim_set_interlock(0, 0);
        Tick();
        Turn();
        ASSERT_FALSE(Dlg().m_hvOn);
        ASSERT_FALSE(EnablesHigh());
        ravlen_sim_set_interlock(0, 1);
        const size_t asked = boxes.size();
        bool ready = false;
        // Past the release of HV ON, the exposure's deadline and the run's holds.
        for (int tick = 1; tick <= 90; ++tick) {
            Tick();
            Care().Exposure()->CheckDeadline();  // as its timer would, once due
            Turn();
            ready = ready || Enabled(IDC_HV_ON);
            ASSERT_FALSE(Dlg().m_hvOn) << "tick " << tick;
            ASSERT_FALSE(EnablesHigh()) << "tick " << tick;
        }
        EXPECT_TRUE(ready);
        EXPECT_EQ(boxes.size(), asked) << "asked again to switch on";
        EXPECT_FALSE(Care().Exposure()->Running());
        EXPECT_FALSE(Care().Conditioning().Running());

        // A new request does.
        Dlg().ClickControl(IDC_HV_ON);
        EXPECT_TRUE(Dlg().m_hvOn);
        EXPECT_TRUE(EnablesHigh());
    }
}

}  // namespace
