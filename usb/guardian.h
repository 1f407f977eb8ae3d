// ravlen-usb's guardian: the launcher stays the program's parent, passes on the signals it
// gets, and switches the high voltage off itself when the program can no longer do it.
//
// The program tells it, through a pipe (platform/guardian_link.h), which controller it
// opened, beats from the dialog's thread with whether the high voltage may be on, and says
// when its own shutdown is done. The guardian leaves the device alone while the program
// lives. It acts when the program dies holding the controller without its shutdown (a
// signal such as SIGKILL or SIGSEGV, or an exit that skipped it), or stops beating for
// longer than kHangTimeoutMs while the high voltage may be on (it ends it with SIGKILL
// first): it loads the same libftd2xx.so, opens the controller by the description the
// program opened it with, sets the serial engine up as the program does, writes the
// program's own exit switch-off (streams::SwitchOffStreams), resets the engine, and says
// so in the activity log and on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/guardian_link.h"

namespace ravlen::usb {

// ravlen-usb's status when the program did not end normally and the guardian stepped in:
// it switched the high voltage off, or it tried and failed.
constexpr int kGuardianSwitchedOff = 5;
constexpr int kGuardianSwitchOffFailed = 6;

// How long the heartbeat may stay away while the high voltage may be on. What holds the
// dialog's thread without its event loop running, and so holds the heartbeat, is a stretch
// of board transfers: a monitor tick's five transactions, each a write and a read bounded
// by the 40 ms transfer time-outs (board/mpsse_engine.h), well under half a second even
// when the chip answers nothing; on a broken link the failure path's switch-off and the
// steps still running add a few more timed-out transfers and log lines, about a second in
// all. The pauses (500 ms at most) and message boxes run the event loop and keep beating.
// Three seconds leave that second two more for a loaded machine, and with the switch-off
// after it (well within a second) the tube stays on unattended for less than 5 s.
constexpr unsigned kHangTimeoutMs = 3000;
static_assert(kHangTimeoutMs >= 8 * platform::guardian::kBeatPeriodMs,
              "a few lost beats must not count as a hang");

struct GuardedProgram {
    std::string launcher;  // the name in messages
    std::string path;      // launch::ProgramPath
    bool given = false;    // named on the command line (a bare name is looked up on PATH)
    std::vector<std::string> args;
    std::string driver;  // the libftd2xx.so the program was given
};

// Starts the program as a child and watches it until it ends; returns ravlen-usb's exit
// status: the program's (128 + N when signal N ended it), 126 or 127 when it could not be
// run, or one of the guardian's own above.
int RunGuarded(const GuardedProgram& program);

// What the program told the guardian, from the lines it wrote.
class Watch {
public:
    // Takes bytes from the pipe, read at `nowUs` (a monotonic clock); whole lines count.
    void Take(const char* data, size_t size, uint64_t nowUs);
    bool Opened() const { return m_opened; }
    const std::string& Description() const { return m_description; }
    bool ShutDown() const { return m_shutDown; }
    // When the program counts as hung, or 0 while it cannot: nothing open, the high voltage
    // off by its last beat, or its shutdown done.
    uint64_t HangDeadlineUs() const;
    // The guardian itself did not run for a while (stopped, starved): the program's silence
    // meanwhile says nothing, so the time-out starts anew.
    void Restart(uint64_t nowUs) { m_lastBeatUs = nowUs; }

private:
    void Line(const std::string& line, uint64_t nowUs);

    std::string m_partial;
    bool m_overlong = false;
    bool m_opened = false;
    std::string m_description;
    bool m_hvMayBeOn = false;
    uint64_t m_lastBeatUs = 0;
    bool m_shutDown = false;
};

// Switches the controller off through `driver`, as described above; empty when it went
// through, else why not.
std::string SwitchOffController(const std::string& driver, const std::string& description);

}  // namespace ravlen::usb
