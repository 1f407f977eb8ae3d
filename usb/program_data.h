// The head of the D2XX EEPROM record, FT_PROGRAM_DATA, as the documented interface lays
// it out: the signatures the caller sets, the identification and the power settings. The
// fields for each chip type after it are never touched, so a caller's record of any version
// keeps them as it passed them.
#pragma once

#include "device/d2xx_api.h"

namespace ravlen::usb {

struct ProgramDataHead {
    DWORD Signature1;  // 0x00000000 from the caller
    DWORD Signature2;  // 0xFFFFFFFF from the caller
    DWORD Version;
    USHORT VendorId;
    USHORT ProductId;
    char* Manufacturer;  // caller's buffers of the documented sizes below
    char* ManufacturerId;
    char* Description;
    char* SerialNumber;
    USHORT MaxPower;  // mA
    USHORT PnP;
    USHORT SelfPowered;
    USHORT RemoteWakeup;
};

constexpr DWORD kProgramDataSignature1 = 0x00000000u;
constexpr DWORD kProgramDataSignature2 = 0xFFFFFFFFu;
constexpr size_t kManufacturerBytes = 32;
constexpr size_t kManufacturerIdBytes = 16;
constexpr size_t kDescriptionBytes = 64;
constexpr size_t kSerialNumberBytes = 16;

}  // namespace ravlen::usb
