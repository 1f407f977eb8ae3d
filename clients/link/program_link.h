// One connection to RavlenCtrl's remote interface, as a client that sends lines and waits for
// answer lines, each wait bounded, and the few rules for reading its answers. The servers that
// bridge the program into a control system (Tango, Channel Access) hold several of these so that
// a long wait on one (a setpoint application, the next tick) never holds another (the stop).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravlen::link {

// Answers to queries come within a millisecond; this long means the program is stuck.
inline constexpr int kAnswerMs = 5000;
// No tick comes while the program carries out an application or sits in a message box.
inline constexpr int kTickWaitMs = 120000;
// The longest a command may run before the link is given up: an application with its settle
// waits, queued behind another one.
inline constexpr int kCommandMs = 120000;

// Where the program listens: a local socket path, or a TCP host and port.
struct Endpoint {
    std::string localPath;
    std::string host;
    uint16_t port = 0;
    // Over TCP, the key is read from this file and given first; empty: $RAVLEN_KEY_FILE, else
    // the program's default key file.
    std::string keyFile;

    bool IsTcp() const { return port != 0; }
    std::string Describe() const;
};

// The connection failed, timed out or was closed by the program.
class LinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program ended on a device error and said why, as the last line to each client: the
// message of its activity log ("Port IO read data status error").
class ProgramEnded : public LinkError {
public:
    explicit ProgramEnded(const std::string& message)
        : LinkError("RavlenCtrl ended on a device error: " + message), m_message(message) {}
    const std::string& Message() const { return m_message; }

private:
    std::string m_message;
};

class ProgramLink {
public:
    ProgramLink() = default;
    ~ProgramLink();
    ProgramLink(const ProgramLink&) = delete;
    ProgramLink& operator=(const ProgramLink&) = delete;

    // Over TCP, gives the key before it returns.
    void Open(const Endpoint& endpoint, int timeoutMs);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // From another thread: ends a wait in ReadLine at once (the link then reports it gone).
    void Interrupt();
    // Whether the program has closed its end (or the connection failed) while nothing was
    // asked: a stale link to a program that has ended or been started again.
    bool PeerHasClosed();

    void Send(const std::string& lines);
    // The next answer line, without its line end. The program's last line before it ends on a
    // device error throws ProgramEnded, whatever was asked.
    std::string ReadLine(int timeoutMs);
    // A query and its one-line answer.
    std::string Ask(const std::string& query, int timeoutMs);

private:
    // Throws ProgramEnded (and closes) where the line is the program's last, on a device error.
    void ThrowIfEnded(std::string line);

    std::atomic<int> m_fd{-1};
    std::string m_in;
};

// A number as the program writes it ('.' whatever the locale); throws LinkError otherwise.
double Number(const std::string& text);
// A number for a command: a plain decimal with '.', whatever the locale.
std::string Plain(double value);
// The comma-separated fields of an answer; a trailing comma gives an empty last field.
std::vector<std::string> Fields(const std::string& line);

// <code>,"<text>" as SYSTem:ERRor? answers; code 0 is no error.
struct ProgramError {
    int code = 0;
    std::string text;
};
ProgramError ParseError(const std::string& line);

// Sends the queries with SYSTem:ERRor? and *CLS behind them and returns their answer lines, up
// to SYSTem:ERRor?'s own, which always comes and is the only one in quotes: a query that
// answers nothing (READ? while not connected) leaves its error there instead, and *CLS leaves
// nothing behind. The first answer may take firstWaitMs.
std::vector<std::string> AnswersBeforeError(ProgramLink& link, const std::string& queries, int firstWaitMs);

// Carries out one command and returns its error (code 0: none). `first` goes before it on the
// same write (*CLS, SYSTem:STOP:SINCe); once the program has read the command, which SYSTem:STATe?
// behind it tells, `abortedOnTheWay` says whether a stop went out meanwhile on another link,
// which the program may have read first: an ABORt behind the command on this link then voids
// it whatever the order. Throws LinkError where the link fails.
ProgramError CarryOut(ProgramLink& link, const std::string& first, const std::string& line,
                      const std::function<bool()>& abortedOnTheWay);

}  // namespace ravlen::link
