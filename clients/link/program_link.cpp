/*
 * Talks to the program's line-based remote interface over a Unix or TCP socket, which is
 * non-blocking, with every wait bounded by a poll deadline. Open connects (over TCP it tries each
 * resolved address, then gives the key). Send writes in full, and ReadLine serves one line at a
 * time from m_in, turning device-error and turned-away lines into exceptions. Most failures close
 * the link, so the next use has to reopen it. Free helpers parse numbers, comma fields and error
 * lines. AnswersBeforeError and CarryOut frame query sequences with SYST:ERR? and *OPC?, so each
 * answer can be attributed.
 */
#include "clients/link/program_link.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/key_file.h"
#include "remote/access_key.h"

namespace ravlen::link {

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// it.
std::string Reason() {
    return std::strerror(errno);
}

// Steady clock, so deadlines are not moved by changes to the wall clock.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits until fd is ready for `events` or the deadline passed.
bool WaitFor(int fd, short events, int64_t deadlineMs) {
    // Each pass recomputes the time left, so EINTR retries keep the original deadline. A deadline
    // already past returns false without polling. Hangup and error are reported as readiness, so
    // the caller's next call sees the failure.
    for (;;) {
        const int64_t left = deadlineMs - NowMs();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            throw LinkError("poll: " + Reason());
    }
}

// Connects a non-blocking socket within the deadline.
void ConnectWithin(int fd, const sockaddr* addr, socklen_t length, int64_t deadlineMs) {
    // EINPROGRESS and EAGAIN both mean the connect is still pending; writability then signals
    // completion, and SO_ERROR gives its outcome.
    if (connect(fd, addr, length) == 0)
        return;
    if (errno != EINPROGRESS && errno != EAGAIN)
        throw LinkError(Reason());
    if (!WaitFor(fd, POLLOUT, deadlineMs))
        throw LinkError("no answer");
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0)
        throw LinkError(std::strerror(error));
}

// The key a TCP client gives, from the file the endpoint names, else the environment's, else
// the program's default one.
std::string KeyFor(const Endpoint& endpoint) {
    // Precedence is the endpoint's file, then RAVLEN_KEY_FILE, then the default location. An empty
    // variable counts as unset, since the path stays empty.
    std::string path = endpoint.keyFile;
    if (path.empty() && std::getenv("RAVLEN_KEY_FILE"))
        path = std::getenv("RAVLEN_KEY_FILE");
    if (path.empty())
        path = remote::DefaultKeyFile(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    std::string content, error;
    // Checked after DefaultKeyFile, which can itself return an empty path.
    if (path.empty())
        throw LinkError("no key file for TCP (set the KeyFile property)");
    if (!platform::ReadSecretFile(path, content, error))
        throw LinkError("cannot read the key file " + path + ": " + error);
    const std::optional<std::string> key = remote::KeyInFile(content);
    if (!key)
        throw LinkError("the key file " + path + " holds no key");
    return *key;
}

}  // namespace

// Host "tube" on port 1234 gives "tube:1234"; a local endpoint gives its socket path.
std::string Endpoint::Describe() const {
    return IsTcp() ? host + ":" + std::to_string(port) : localPath;
}

ProgramLink::~ProgramLink() {
    Close();
}

// Closing first clears any old descriptor and buffered input. One deadline covers connecting to
// every address and the key exchange together, and any LinkError closes the link and is rethrown
// with the endpoint.
void ProgramLink::Open(const Endpoint& endpoint, int timeoutMs) {
    Close();
    const int64_t deadline = NowMs() + timeoutMs;
    try {
        if (!endpoint.IsTcp()) {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // sun_path must hold the path plus its terminating NUL, which memcpy copies too.
            if (endpoint.localPath.empty() || endpoint.localPath.size() >= sizeof addr.sun_path)
                throw LinkError("no usable socket path");
            std::memcpy(addr.sun_path, endpoint.localPath.c_str(), endpoint.localPath.size() + 1);
            m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (m_fd < 0)
                throw LinkError(Reason());
            ConnectWithin(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline);
        } else {
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const std::string port = std::to_string(endpoint.port);
            if (const int e = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); e != 0)
                throw LinkError(gai_strerror(e));
            std::string last = "no address";
            // Stops at the first address that connects; each failure replaces the message reported
            // if none does.
            for (addrinfo* a = found; a && m_fd < 0; a = a->ai_next) {
                const int fd =
                    socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
                if (fd < 0)
                    continue;
                try {
                    ConnectWithin(fd, a->ai_addr, a->ai_addrlen, deadline);
                    m_fd = fd;
                } catch (const LinkError& e) {
                    last = e.what();
                    close(fd);
                }
            }
            freeaddrinfo(found);
            if (m_fd < 0)
                throw LinkError(last);
            // TCP clients give the key before anything else.
            const int64_t left = std::max<int64_t>(deadline - NowMs(), 1);
            // Only the answer to the second query is read; anything but "1", an error line
            // included, refuses the key.
            if (Ask("SYST:PASS \"" + KeyFor(endpoint) + "\"\nSYST:PASS:CEN:STAT?", static_cast<int>(left)) !=
                "1")
                throw LinkError("the key was refused");
        }
    } catch (const LinkError& e) {
        Close();
        throw LinkError("cannot reach RavlenCtrl at " + endpoint.Describe() + ": " + e.what());
    }
}

void ProgramLink::Close() {
    // The exchange lets only one caller close the descriptor. Clearing m_in keeps a stale answer
    // from answering a new question.
    const int fd = m_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
    m_in.clear();
}

// shutdown rather than close: the descriptor stays valid for the thread blocked on it, which then
// sees end of stream or an error and closes it itself.
void ProgramLink::Interrupt() {
    const int fd = m_fd;
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

// Does not wait. No pending event means open, and hangup or error means closed. A readable socket
// is closed only if a peek reads zero bytes; pending data stays unread.
bool ProgramLink::PeerHasClosed() {
    if (m_fd < 0)
        return true;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR))
        return true;
    char byte;
    const ssize_t n = recv(m_fd, &byte, 1, MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void ProgramLink::Send(const std::string& lines) {
    if (m_fd < 0)
        throw LinkError("not connected to RavlenCtrl");
    // Lines are short and the program always reads: a send that cannot go within this long
    // means the program no longer takes anything.
    const int64_t deadline = NowMs() + 5000;
    // Partial sends continue from where they stopped. MSG_NOSIGNAL turns a closed peer into EPIPE
    // instead of SIGPIPE.
    size_t sent = 0;
    while (sent < lines.size()) {
        const ssize_t n = send(m_fd, lines.data() + sent, lines.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            const std::string reason = Reason();
            // Its last words may wait unread: why it ended, where a device error ended it.
            char buffer[4096];
            for (ssize_t got; (got = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
                m_in.append(buffer, static_cast<size_t>(got));
            const std::string unread = m_in;
            // Only complete lines are checked, and the first device-error or turned-away line
            // throws; otherwise the generic error follows.
            for (size_t start = 0, end; (end = unread.find('\n', start)) != std::string::npos;
                 start = end + 1)
                ThrowIfEnded(unread.substr(start, end - start));
            Close();
            throw LinkError("RavlenCtrl is gone: " + reason);
        }
        // The socket is full: wait for room until the five-second deadline.
        if (!WaitFor(m_fd, POLLOUT, deadline)) {
            Close();
            throw LinkError("RavlenCtrl takes no commands");
        }
    }
}

// `-310,"System error;X"` gives a LinkError with message X, and `-300,"Device-specific error;X"`
// gives ProgramEnded(X). Both close the link first; any other line returns untouched.
void ProgramLink::ThrowIfEnded(std::string line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // A device error ends the program; a client over the limit of clients is turned away with a
    // code of its own while the program goes on.
    static const std::string ended = "-300,\"Device-specific error;";
    static const std::string full = "-310,\"System error;";
    const bool isEnded = line.compare(0, ended.size(), ended) == 0;
    if (!isEnded && line.compare(0, full.size(), full) != 0)
        return;
    std::string message = line.substr(isEnded ? ended.size() : full.size());
    if (!message.empty() && message.back() == '"')
        message.pop_back();
    Close();
    if (!isEnded)
        throw LinkError("RavlenCtrl turned the connection away: " + message);
    throw ProgramEnded(message);
}

// Buffered lines are served first, so several answers arriving in one recv come back over
// successive calls. The deadline covers the whole call, not each recv.
std::string ProgramLink::ReadLine(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        if (const size_t end = m_in.find('\n'); end != std::string::npos) {
            std::string line = m_in.substr(0, end);
            m_in.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            ThrowIfEnded(line);
            return line;
        }
        if (m_fd < 0)
            throw LinkError("not connected to RavlenCtrl");
        if (!WaitFor(m_fd, POLLIN, deadline)) {
            // The answer may still come and would then answer the next question: start over.
            Close();
            throw LinkError("RavlenCtrl did not answer within " + std::to_string(timeoutMs) + " ms");
        }
        char buffer[4096];
        // A recv with nothing to read after poll loops back to wait again.
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            m_in.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            const std::string reason = n == 0 ? "connection closed" : Reason();
            Close();
            throw LinkError("RavlenCtrl is gone: " + reason);
        }
    }
}

// The query comes without its final newline; it may hold several lines, but only one answer is
// read.
std::string ProgramLink::Ask(const std::string& query, int timeoutMs) {
    Send(query + "\n");
    return ReadLine(timeoutMs);
}

// The whole text must be a number: "12.5" gives 12.5, while "12.5V", " 12.5" or "" throw.
double Number(const std::string& text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        throw LinkError("RavlenCtrl answered \"" + text + "\" where a number belongs");
    return value;
}

// Shortest exact form without an exponent: 35 gives "35" and 0.25 gives "0.25". A value that needs
// more than 64 characters, such as 1e300, gives "0".
std::string Plain(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buffer, end) : "0";
}

// getline drops a trailing empty field, so it is added back: "1,2," gives three fields, "," two
// empty ones and "" none.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ','))
        fields.push_back(field);
    if (!line.empty() && line.back() == ',')
        fields.emplace_back();
    return fields;
}

// The code is everything before the first comma, read by atoi (0 if not numeric). The text loses
// its quotes only when both ends have one: `0,"No error"` gives 0 and No error.
ProgramError ParseError(const std::string& line) {
    ProgramError e;
    const size_t comma = line.find(',');
    e.code = std::atoi(line.substr(0, comma).c_str());
    if (comma != std::string::npos) {
        e.text = line.substr(comma + 1);
        if (e.text.size() >= 2 && e.text.front() == '"' && e.text.back() == '"')
            e.text = e.text.substr(1, e.text.size() - 2);
    }
    return e;
}

// Every line before the first one containing a quote counts as an answer; that line, the SYST:ERR?
// reply, is discarded. *CLS then empties the error queue. Only the first read waits firstWaitMs;
// later ones wait kAnswerMs.
std::vector<std::string> AnswersBeforeError(ProgramLink& link, const std::string& queries, int firstWaitMs) {
    link.Send(queries + "SYST:ERR?\n*CLS\n");
    std::vector<std::string> answers;
    for (std::string line = link.ReadLine(firstWaitMs); line.find('"') == std::string::npos;
         line = link.ReadLine(kAnswerMs))
        answers.push_back(line);
    return answers;
}

// The SYST:STAT? answer, read and discarded, shows the program has read the command. Only then is
// abortedOnTheWay asked, and if it holds, ABOR precedes *OPC?. *OPC? may take up to kCommandMs and
// must answer "1". SYST:ERR? then gives the outcome, where code 0 is success.
ProgramError CarryOut(ProgramLink& link, const std::string& first, const std::string& line,
                      const std::function<bool()>& abortedOnTheWay) {
    // The query behind the line is answered once the program has read it.
    link.Send(first + line + "\nSYST:STAT?\n");
    link.ReadLine(kAnswerMs);
    link.Send(abortedOnTheWay() ? "ABOR\n*OPC?\n" : "*OPC?\n");
    if (link.ReadLine(kCommandMs) != "1")
        throw LinkError("RavlenCtrl answered *OPC? unexpectedly");
    return ParseError(link.Ask("SYST:ERR?", kAnswerMs));
}

}  // namespace ravlen::link
