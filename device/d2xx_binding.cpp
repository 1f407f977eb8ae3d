#include "device/d2xx_binding.h"

#include "app/tube_control_dlg.h"
#include "platform/guardian_link.h"
#include "platform/system.h"

const char* const kD2xxEntryNames[kD2xxEntryCount] = {RAVLEN_D2XX_ENTRY_POINTS(RAVLEN_D2XX_ENTRY_NAME)};

const char* const kD2xxMissingMessages[kD2xxEntryCount] = {
#define RAVLEN_D2XX_MISSING(name, type, suffix) "Error: Can't Find " #name suffix,
    RAVLEN_D2XX_ENTRY_POINTS(RAVLEN_D2XX_MISSING)
#undef RAVLEN_D2XX_MISSING
};

std::string NotValidMessage(const char* entryName) {
    return std::string(entryName) + " is not valid!";
}

namespace {

template <class Fn>
bool ResolveInto(const platform::SharedLibrary& library, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(library.Resolve(name));
    return slot != nullptr;
}

}  // namespace

int CTubeControlDlg::LoadD2xxBinding() {
    if (!m_d2xxModule.Load(kD2xxLibraryName))
        return 1;
    // Which file the search gave is what tells a real driver from a simulator or a stray
    // copy; the launchers name the one they chose, and this line shows the one taken. It
    // is written before any connection, so never while the high voltage can be on.
    bool throughRelativeEntry = false;
    const std::string file = m_d2xxModule.FilePath(&throughRelativeEntry);
    platform::WriteNoticeLine("RavlenCtrl: D2XX library " + (file.empty() ? kD2xxLibraryName : file) +
                              (throughRelativeEntry ? " (found through an empty or relative entry of "
                                                      "LD_LIBRARY_PATH, read against the current folder)"
                                                    : ""));
    D2xxBinding& b = m_d2xx;
    // Each slot is stored as soon as it is resolved; the first missing name stops the load
    // and leaves the later slots empty.
    int missing = -1;
    auto step = [&](int index, auto& slot) {
        if (missing >= 0)
            return;
        if (!ResolveInto(m_d2xxModule, kD2xxEntryNames[index], slot))
            missing = index;
    };
    int index = 0;
#define RAVLEN_D2XX_STEP(name, type, suffix) step(index++, b.name);
    RAVLEN_D2XX_ENTRY_POINTS(RAVLEN_D2XX_STEP)
#undef RAVLEN_D2XX_STEP
    if (missing >= 0) {
        FailAndClose(kD2xxMissingMessages[missing]);
        return 1;
    }
    return 0;
}

FT_STATUS CTubeControlDlg::D2xxWrite(void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) {
    if (!m_d2xx.FT_Write) {
        FailAndClose(NotValidMessage("FT_Write"));
        return 1;
    }
    return m_d2xx.FT_Write(m_ftHandle, buffer, bytesToWrite, bytesWritten);
}

FT_STATUS CTubeControlDlg::D2xxOpenEx(const char* description, DWORD flags) {
    if (!m_d2xx.FT_OpenEx) {
        FailAndClose(NotValidMessage("FT_OpenEx"));
        return 1;
    }
    const FT_STATUS status = m_d2xx.FT_OpenEx(const_cast<char*>(description), flags, &m_ftHandle);
    // The guardian opens the controller the same way, should the program die holding it.
    if (status == FT_OK && flags == FT_OPEN_BY_DESCRIPTION)
        platform::guardian::DeviceOpened(description);
    return status;
}
