// The main dialog on the libftdi1 driver, with one emulated chip on the bus; what the
// dialog tests and the tick benchmark of this path share.
#pragma once

#include <memory>

#include "tests/device/connection_fixture.h"
#include "tests/usb/usb_testbed.h"

class UsbConnectionTest : public ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        bed = std::make_unique<UsbTestbed>();
        bed->AddChip(chip);
    }
    void TearDown() override {
        Dlg().m_d2xx.FT_Close(Dlg().m_ftHandle);
        ConnectionTest::TearDown();
        bed.reset();
    }

    // The chip on the bus; a test may change it in its constructor.
    UsbChipOptions chip;
    std::unique_ptr<UsbTestbed> bed;
};
