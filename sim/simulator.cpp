// The simulator: the instance, its controllers and their configuration, its clock, the
// listing and the handles. The D2XX calls are in d2xx_calls.cpp, the faults and the call
// record in faults_and_record.cpp, the status and commands in interactive.cpp.
#include "sim/simulator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim/board_settings.h"
#include "sim/control_socket.h"

namespace ravlen::sim {

// Expands the entry-point list macro once per entry, so the names keep the macro's order and the
// array holds exactly RAVLEN_D2XX_ENTRY_COUNT of them.
const char* const kEntryNames[RAVLEN_D2XX_ENTRY_COUNT] = {RAVLEN_D2XX_ENTRY_POINTS(RAVLEN_D2XX_ENTRY_NAME)};

namespace {

// Noise spreads that Reset puts back into the supply settings each time it runs.
constexpr double kDefaultKvSigma = 0.02;
constexpr double kDefaultUaSigma = 0.05;

// Eight digits, zero-padded, from 12345 plus the index: controller 0 gets "00012345" and
// controller 2 gets "00012347".
std::string DefaultSerial(int index) {
    char text[16];
    std::snprintf(text, sizeof text, "%08d", 12345 + index);
    return text;
}

// The same leading-number rule the program applies to the first 8 characters.
long SerialValue(const std::string& digits) {
    // Only the first eight characters count, and strtol stops at the first non-digit: "00012345A"
    // gives 12345, and a text that starts with a letter gives 0.
    std::string head = digits.substr(0, 8);
    return std::strtol(head.c_str(), nullptr, 10);
}

// Microseconds on the monotonic clock since the first call, so the first reading is close to 0.
uint64_t RealNowUs() {
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

}  // namespace

Controller::Controller(SupplySettings& settings, ErrorSink error)
    : board(settings, std::move(error)), chipA(&board), chipB(nullptr) {
    chipA.PowerUp();
    chipB.PowerUp();
}

// The board keeps the number taken from the digits, so a change made through serialDigits alone
// would leave the board's value behind.
void Controller::SetSerialDigits(std::string digits) {
    serialDigits = std::move(digits);
    board.SetSerialValue(SerialValue(serialDigits));
}

namespace {
Simulator* g_instance = nullptr;
}  // namespace

// The static initialiser runs once and also fills g_instance, so TraceBoardAtExit can reach the
// simulator without ever creating one.
Simulator& Simulator::Instance() {
    // Never destroyed: the control thread may still run while the process exits.
    static Simulator* instance = g_instance = new Simulator;
    return *instance;
}

// Reads g_instance rather than Instance(), so nothing is built at exit; there is no output when no
// simulator was made or no trace file is open.
void Simulator::TraceBoardAtExit() {
    Simulator* s = g_instance;
    if (!s)
        return;
    std::lock_guard lock(s->mutex);
    if (!s->m_trace)
        return;
    const std::string status = s->StatusText();
    size_t start = 0;
    // Each status line gets its own prefix: "a\nb" writes two lines; with a trailing newline,
    // start reaches the size and the loop ends without an empty line.
    while (start < status.size()) {
        const size_t end = status.find('\n', start);
        std::fprintf(s->m_trace, "# at exit: %s\n", status.substr(start, end - start).c_str());
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::fflush(s->m_trace);
}

// A library's destructors run when the process ends, after the exit handlers that the
// program registered: what is traced here is what the board kept.
__attribute__((destructor)) static void TraceBoardWhenTheProcessEnds() {
    Simulator::TraceBoardAtExit();
}

// Reset runs before ApplyEnvironment, so the environment's settings replace the defaults instead
// of being overwritten by them.
Simulator::Simulator() {
    std::lock_guard lock(mutex);
    Reset();
    ApplyEnvironment();
}

// ---- Configuration -------------------------------------------------------------

void Simulator::Reset() {
    m_handles.clear();
    m_controllers.clear();
    m_nowUs = nullptr;
    m_sleepUs = nullptr;
    m_clockCtx = nullptr;
    // The clock hooks are cleared first because SetControllerCount reads Now(): with the list
    // emptied, this builds one fresh controller with serial "00012345" on real time.
    SetControllerCount(1);
    m_rawListing = false;
    m_rawDesc.clear();
    m_rawSerial.clear();
    m_chaos = 0;
    ClearFaults();
    ClearRecord();
    supply.kvSigma = kDefaultKvSigma;
    supply.uaSigma = kDefaultUaSigma;
    supply.noise.Seed(kDefaultSeed);
    readLatencyMs = 0;
    observed = 0;
    protocolErrors = 0;
    lastProtocolError.clear();
}

void Simulator::SetControllerCount(int n) {
    // Counts outside 0..kMaxControllers are clamped; going from 3 to 1 removes the last two, and a
    // Handle's shared_ptr keeps a removed controller alive while its generation makes Lookup
    // answer FT_IO_ERROR.
    n = std::clamp(n, 0, kMaxControllers);
    while (static_cast<int>(m_controllers.size()) > n) {
        // Handles still pointing at it go stale.
        m_controllers.back()->plugged = false;
        ++m_controllers.back()->generation;
        m_controllers.pop_back();
    }
    while (static_cast<int>(m_controllers.size()) < n) {
        // New controllers share the simulator's supply settings, report protocol errors through
        // ProtocolError, take their serial from their index, and start their board's time at
        // Now().
        auto c = std::make_shared<Controller>(supply, [this](const std::string& t) { ProtocolError(t); });
        c->SetSerialDigits(DefaultSerial(static_cast<int>(m_controllers.size())));
        c->board.RestartTime(Now());
        m_controllers.push_back(std::move(c));
    }
}

// Out-of-range indexes give null, so Observed is null when observed names no controller.
Controller* Simulator::ControllerAt(int index) {
    if (index < 0 || index >= static_cast<int>(m_controllers.size()))
        return nullptr;
    return m_controllers[static_cast<size_t>(index)].get();
}

Controller* Simulator::Observed() {
    return ControllerAt(observed);
}

// Nothing happens for an unknown or already unplugged index. AdvanceAll runs first so the board's
// physics up to now are computed in the plugged state; the generation bump makes every open handle
// stale, and the open flags are cleared so the interfaces can be opened again after Replug.
void Simulator::Unplug(int index) {
    Controller* c = ControllerAt(index);
    if (!c || !c->plugged)
        return;
    AdvanceAll();
    c->plugged = false;
    ++c->generation;
    c->open[0] = c->open[1] = false;
    c->board.SetPowered(false);
    c->board.PowerDown();
    c->chipA.PowerUp();
    c->chipB.PowerUp();
}

// The generation is not restored here, so handles from before the unplug stay stale; the program
// must open the controller again.
void Simulator::Replug(int index) {
    Controller* c = ControllerAt(index);
    if (!c || c->plugged)
        return;
    AdvanceAll();
    c->plugged = true;
    c->board.SetPowered(true);
    c->chipA.PowerUp();
    c->chipB.PowerUp();
}

uint64_t Simulator::Now() const {
    return m_nowUs ? m_nowUs(m_clockCtx) : RealNowUs();
}

void Simulator::Sleep(uint64_t us) {
    if (m_sleepUs) {
        m_sleepUs(m_clockCtx, us);
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
}

void Simulator::AdvanceAll() {
    uint64_t now = Now();
    for (auto& c : m_controllers)
        c->board.Advance(now);
}

// The boards are advanced on the old clock, then restarted at the new clock's now, so no time is
// counted across the two time bases. A null nowUs returns to real time and real sleeping, and the
// sleep hook and context are dropped with it.
void Simulator::SetClock(uint64_t (*nowUs)(void*), void (*sleepUs)(void*, uint64_t), void* ctx) {
    AdvanceAll();
    m_nowUs = nowUs;
    m_sleepUs = nowUs ? sleepUs : nullptr;
    m_clockCtx = nowUs ? ctx : nullptr;
    uint64_t now = Now();
    for (auto& c : m_controllers)
        c->board.RestartTime(now);
}

// ---- Listing and handles ----------------------------------------------------------

std::vector<Simulator::Listed> Simulator::Listing() {
    // Ports count every controller, plugged or not, so a location stays tied to its position: the
    // controller at index 1 lists as 0x21 (A) and 0x22 (B) even when index 0 is unplugged.
    std::vector<Listed> real;
    uint32_t port = 0;
    for (auto& c : m_controllers) {
        ++port;
        if (!c->plugged)
            continue;
        if (c->single) {
            real.push_back({c.get(), 0, c->description, c->serialDigits, nullptr, nullptr, (port << 4) | 1});
            continue;
        }
        real.push_back(
            {c.get(), 0, c->description + " A", c->serialDigits + "A", nullptr, nullptr, (port << 4) | 1});
        real.push_back(
            {c.get(), 1, c->description + " B", c->serialDigits + "B", nullptr, nullptr, (port << 4) | 2});
    }
    if (!m_rawListing)
        return real;
    // A raw listing has as many entries as m_rawDesc, and m_rawSerial must hold at least as many.
    // The first ones still open the real interfaces under the raw texts; entries after those have
    // a null ctrl, and OpenListed answers FT_DEVICE_NOT_FOUND for them. A text stops at its first
    // zero or after 64 bytes.
    std::vector<Listed> raw(m_rawDesc.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (i < real.size())
            raw[i] = real[i];
        else
            raw[i].ctrl = nullptr;
        raw[i].rawDesc = m_rawDesc[i].data();
        raw[i].rawSerial = m_rawSerial[i].data();
        auto text = [](const unsigned char* image) {
            const char* p = reinterpret_cast<const char*>(image);
            return std::string(p, strnlen(p, 64));
        };
        raw[i].description = text(raw[i].rawDesc);
        raw[i].serial = text(raw[i].rawSerial);
    }
    return raw;
}

FT_STATUS Simulator::Lookup(FT_HANDLE handle, Handle** out) {
    // out is set before the staleness check, so a caller still gets the Handle when the status is
    // FT_IO_ERROR.
    auto it = m_handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m_handles.end())
        return FT_INVALID_HANDLE;
    *out = &it->second;
    const Handle& h = it->second;
    if (!h.ctrl->plugged || h.ctrl->generation != h.generation)
        return FT_IO_ERROR;
    return FT_OK;
}

uint32_t Simulator::HandleIndex(FT_HANDLE handle) {
    auto it = m_handles.find(reinterpret_cast<uintptr_t>(handle));
    // A stale handle still gives its list index; only an unknown one gives kNoIndex.
    return it == m_handles.end() ? kNoIndex : it->second.listIndex;
}

// index must be below list.size(). The owner's shared_ptr goes into the Handle so the controller
// outlives its removal by SetControllerCount. Ids start at 0x5100 and step by 0x10 (0x5100,
// 0x5110, ...), and none is reused.
FT_STATUS Simulator::OpenListed(const std::vector<Listed>& list, size_t index, FT_HANDLE* handle) {
    const Listed& l = list[index];
    if (!l.ctrl)
        return FT_DEVICE_NOT_FOUND;
    if (l.ctrl->open[l.iface])
        return FT_DEVICE_NOT_OPENED;
    auto owner = std::find_if(m_controllers.begin(), m_controllers.end(),
                              [&](const std::shared_ptr<Controller>& c) { return c.get() == l.ctrl; });
    l.ctrl->open[l.iface] = true;
    // A fresh open starts without stale answers or half commands.
    l.ctrl->Chip(l.iface).PurgeRx();
    l.ctrl->Chip(l.iface).PurgeTx();
    uintptr_t id = m_nextHandle;
    m_nextHandle += 0x10;
    m_handles[id] = Handle{*owner, l.iface, l.ctrl->generation, static_cast<uint32_t>(index)};
    *handle = reinterpret_cast<FT_HANDLE>(id);
    return FT_OK;
}

}  // namespace ravlen::sim
