#include "remote/server.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <optional>

#include "remote/access_key.h"

namespace remote {

namespace {

constexpr size_t kReadChunk = 4096;
// How often a client that holds answers is looked at while nothing else happens.
constexpr int kStallCheckMs = 250;

// What a ninth local client, or a fifth TCP client, is told before it is closed: a code of its
// own, so that a client never takes it for the device error that ends the program (-300).
constexpr const char* kTooManyClients = "-310,\"System error;too many clients, at most 8 at once\"\n";
constexpr const char* kTooManyTcpClients = "-310,\"System error;too many TCP clients, at most 4 at once\"\n";
static_assert(Server::kMaxLocalClients == 8 && Server::kMaxTcpClients == 4, "the texts above say so");

constexpr uint64_t kMinuteMs = 60000;

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// A line read and waiting for its turn: parsed as it arrived, with the stop generation then.
struct Server::Line {
    Parsed parsed;
    bool overrun = false;
    uint64_t generation = 0;
    // Its client might act when it arrived: a local client, or a TCP client that had given
    // the key by then.
    bool keyed = true;
    bool wrongKey = false;
};

struct Server::Client {
    int fd = -1;
    uint64_t id = 0;
    LineSplitter splitter;
    std::deque<Line> lines;  // read and not yet handled, in their order
    // The generation the client's lines arrive in: the dialog's, or the one its own ABORt
    // opened, whichever is later.
    uint64_t generation = 0;
    // The generation its commands were asked for in, as SYSTem:STOP:SINCe said (a client that
    // queues commands before it sends them): its lines count as of the earlier of the two.
    std::optional<uint64_t> askedIn;
    std::string out;  // answers not yet taken by the peer
    size_t outSent = 0;
    uint64_t outSinceMs = 0;  // when the peer last took some, or answers began to wait
    ErrorQueue errors;
    size_t waitingActions = 0;
    enum class Wait { None, Operations, Tick } wait = Wait::None;
    uint64_t tickBefore = 0;
    bool inputEnded = false;  // the peer sends no more
    bool gone = false;        // the peer takes no more answers
    bool stalled = false;     // closed for not taking its answers
    bool dismissed = false;   // told why, and closed

    bool tcp = false;
    std::string peer;       // a TCP client's address and port
    bool keyed = false;     // a TCP client that has given the key, and not given it up
    uint64_t keyDueMs = 0;  // a TCP client without the key by then is closed; 0: no such time
    int wrongKeys = 0;

    // A local client always, a TCP client with the key.
    bool MayAct() const { return !tcp || keyed; }
    size_t OutPending() const { return out.size() - outSent; }
    // Read as it comes, unless a thousand lines wait behind answers the client does not take
    // (or *OPC?, READ?): then the socket holds the rest until they have been answered.
    bool WantsInput() const { return !inputEnded && !dismissed && lines.size() < kMaxWaitingLines; }
};

Server::Server(Dialog& dialog) : m_dialog(dialog) {}

Server::~Server() {
    Stop();
}

std::vector<std::string> Server::Start(const Options& options) {
    std::vector<std::string> failures;
    if (IsServing())
        return failures;
    m_options = options;
    if (!m_wakeup.IsOpen()) {
        failures.push_back("cannot make the server's wake-up channel");
        return failures;
    }
    std::string error;
    if (!options.localPath.empty()) {
        m_localListener = platform::ListenLocal(options.localPath, error, m_localFile);
        if (m_localListener < 0)
            failures.push_back("cannot listen on " + options.localPath + ": " + error);
    }
    if (options.tcp && options.tcpKey.empty()) {
        failures.push_back("no TCP without a key for its clients");
    } else if (options.tcp) {
        m_tcpListener = platform::ListenTcp(options.tcpAddress, options.tcpPort, error);
        if (m_tcpListener < 0)
            failures.push_back("cannot listen on TCP " + options.tcpAddress + ":" +
                               std::to_string(options.tcpPort) + ": " + error);
        else
            m_tcpPort = platform::BoundPort(m_tcpListener);
    }
    if (m_localListener >= 0 || m_tcpListener >= 0) {
        m_stop = false;
        m_thread = std::thread([this] { Run(); });
    }
    return failures;
}

void Server::Stop() {
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wakeup.Signal();
        m_thread.join();
    }
    if (m_localListener >= 0) {
        platform::CloseSocket(m_localListener);
        platform::RemoveLocal(m_options.localPath, m_localFile);
        m_localListener = -1;
    }
    platform::CloseSocket(m_tcpListener);
    m_tcpListener = -1;
}

void Server::Publish(const Snapshot& snapshot) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_published = snapshot;
        ++m_publishedVersion;
    }
    m_wakeup.Signal();
}

void Server::Fail(const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failure = message.empty() ? "device error" : message;
    }
    m_wakeup.Signal();
}

void Server::Done(uint64_t client, int error, std::string reason) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_completions.push_back({client, error, std::move(reason)});
    }
    m_wakeup.Signal();
}

void Server::Run() {
    std::vector<platform::PollEntry> entries;
    std::vector<Completion> completions;
    for (;;) {
        entries.clear();
        entries.push_back({m_wakeup.Fd(), true});
        if (m_localListener >= 0)
            entries.push_back({m_localListener, true});
        if (m_tcpListener >= 0)
            entries.push_back({m_tcpListener, true});
        const size_t firstClient = entries.size();
        bool holding = false;
        for (const auto& c : m_clients) {
            platform::PollEntry e;
            // A peer that is gone for good has nothing more to say (and would wake the poll
            // at once, every time, while its last commands wait on the dialog).
            e.fd = c->gone && c->inputEnded ? -1 : c->fd;
            e.read = c->WantsInput();
            e.write = c->OutPending() > 0;
            holding = holding || e.write;
            entries.push_back(e);
        }
        int timeoutMs = holding ? kStallCheckMs : -1;
        if (const uint64_t due = NextDeadline()) {
            const uint64_t now = NowMs();
            const int wait = due > now ? static_cast<int>(std::min<uint64_t>(due - now, INT_MAX)) : 0;
            timeoutMs = timeoutMs < 0 ? wait : std::min(timeoutMs, wait);
        }
        platform::Poll(entries, timeoutMs);
        if (entries[0].readable)
            m_wakeup.Drain();

        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Taken before the stop is: a failure told just before the end still reaches
            // the clients.
            if (m_failureTaken.empty() && !m_failure.empty()) {
                m_failureTaken = m_failure;
                for (auto& c : m_clients)
                    c->errors.Push(kDeviceSpecificError, m_failureTaken);
            }
            if (m_stop)
                break;
            if (m_publishedVersion != m_snapshotVersion) {
                m_snapshot = m_published;
                m_snapshotVersion = m_publishedVersion;
            }
            completions.swap(m_completions);
        }
        for (const Completion& done : completions) {
            for (auto& c : m_clients) {
                if (c->id != done.client)
                    continue;
                if (c->waitingActions > 0)
                    --c->waitingActions;
                if (done.error != kNoError)
                    c->errors.Push(done.error, done.reason);
            }
        }
        completions.clear();

        const uint64_t now = NowMs();
        KeepDeadlines(now);
        for (size_t i = 0; i < m_clients.size(); ++i) {
            Client& c = *m_clients[i];
            const platform::PollEntry& e = entries[firstClient + i];
            if ((e.readable || e.failed) && !c.inputEnded) {
                // A peer that hung up may still have sent lines: they are carried out. Lines are
                // taken as they are read, so that each carries the generation it arrived in.
                char buffer[kReadChunk];
                for (;;) {
                    if (!c.WantsInput() && !e.failed)
                        break;
                    const long n = platform::ReceiveSome(c.fd, buffer, sizeof buffer);
                    if (n > 0) {
                        c.generation = std::max(c.generation, m_dialog.Generation());
                        for (size_t taken = 0; taken < static_cast<size_t>(n);)
                            taken +=
                                c.splitter.Take(buffer + taken, static_cast<size_t>(n) - taken,
                                                [&](std::optional<std::string_view> line) { Take(c, line); });
                        if (!e.failed)
                            break;
                        continue;
                    }
                    if (n == 0 || n == platform::kFailed) {
                        c.inputEnded = true;
                        if (n == platform::kFailed)
                            c.gone = true;
                    }
                    break;
                }
            }
            if (e.failed)
                c.gone = true;
            Pump(c);
            Flush(c, now);
        }
        m_clients.erase(std::remove_if(m_clients.begin(), m_clients.end(),
                                       [](const std::unique_ptr<Client>& c) {
                                           const bool finished =
                                               c->inputEnded && c->wait == Client::Wait::None &&
                                               c->lines.empty() && (c->OutPending() == 0 || c->gone);
                                           if (!finished && !c->stalled && !c->dismissed)
                                               return false;
                                           platform::CloseSocket(c->fd);
                                           return true;
                                       }),
                        m_clients.end());

        if (m_localListener >= 0 && entries[1].readable)
            AcceptFrom(m_localListener, true);
        if (m_tcpListener >= 0 && entries[m_localListener >= 0 ? 2 : 1].readable)
            AcceptFrom(m_tcpListener, false);
        m_clientCount = m_clients.size();
    }
    SayFarewell();
    for (auto& c : m_clients)
        platform::CloseSocket(c->fd);
    m_clients.clear();
    m_clientCount = 0;
}

void Server::SayFarewell() {
    if (m_failureTaken.empty())
        return;
    const uint64_t now = NowMs();
    for (auto& c : m_clients) {
        if (c->gone || c->dismissed)
            continue;
        // Its answers so far first, then why it hears no more; a client that does not read
        // loses what its socket cannot hold.
        Reply(*c, ErrorAnswer(kDeviceSpecificError, m_failureTaken));
        c->lines.clear();
        c->wait = Client::Wait::None;
        Flush(*c, now);
    }
}

void Server::AcceptFrom(int listener, bool local) {
    for (;;) {
        const int fd = platform::AcceptConnection(listener);
        if (fd < 0)
            return;
        if (local && !platform::PeerIsThisUser(fd)) {
            platform::CloseSocket(fd);
            continue;
        }
        const size_t sameKind = static_cast<size_t>(
            std::count_if(m_clients.begin(), m_clients.end(),
                          [&](const std::unique_ptr<Client>& c) { return c->tcp != local; }));
        if (sameKind >= (local ? kMaxLocalClients : kMaxTcpClients)) {
            const std::string line = local ? kTooManyClients : kTooManyTcpClients;
            platform::SendSome(fd, line.data(), line.size());
            platform::CloseSocket(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->id = m_nextClient++;
        if (!m_failureTaken.empty())
            client->errors.Push(kDeviceSpecificError, m_failureTaken);
        if (!local) {
            client->tcp = true;
            client->peer = platform::PeerName(fd);
            client->keyDueMs = NowMs() + m_options.keyWaitMs;
        }
        m_clients.push_back(std::move(client));
        Pump(*m_clients.back());
    }
}

void Server::Pump(Client& c) {
    if (c.gone)
        c.wait = Client::Wait::None;
    for (;;) {
        if (c.wait == Client::Wait::Operations) {
            if (c.waitingActions > 0)
                return;
            Reply(c, "1");
            c.wait = Client::Wait::None;
        } else if (c.wait == Client::Wait::Tick) {
            if (m_snapshot.tick > c.tickBefore) {
                const Answer a = MeasureAll(m_snapshot);
                if (a.error != kNoError)
                    c.errors.Push(a.error, a.reason);
                else
                    Reply(c, a.text);
            } else if (m_snapshot.state == State::Disconnected) {
                // No tick is coming.
                c.errors.Push(kSettingsConflict, reason::kNotConnected);
            } else {
                return;
            }
            c.wait = Client::Wait::None;
        }
        if (c.OutPending() >= kOutputLimit && !c.gone)
            return;
        if (c.lines.empty())
            return;
        Line line = std::move(c.lines.front());
        c.lines.pop_front();
        Handle(c, line);
    }
}

void Server::Take(Client& c, std::optional<std::string_view> text) {
    if (c.dismissed)
        return;
    Line line;
    line.generation = c.askedIn ? std::min(c.generation, *c.askedIn) : c.generation;
    if (!text) {
        line.overrun = true;
    } else {
        line.parsed = ParseLine(*text);
        if (line.parsed.empty)
            return;
        const bool valid = line.parsed.error == kNoError;
        const Header header = line.parsed.command.header;
        if (valid && (header == Header::KeyEnable || header == Header::KeyDisable)) {
            // On arrival too: the lines after it, an ABORt among them, are let through or not
            // by what the client had given when they arrived.
            TakeKey(c, line);
            if (c.dismissed)
                return;
        } else if (valid && header == Header::Abort && c.MayAct()) {
            // On arrival, ahead of whatever of the client's waits: what it sent before the
            // ABORt is void from now on, what it sends after it is not.
            ++c.waitingActions;
            c.generation = std::max(c.generation, m_dialog.Abort(c.id));
            return;
        } else if (valid && header == Header::StopSince && c.MayAct()) {
            // On arrival too: it stamps the lines that arrive after it.
            c.askedIn = line.parsed.command.generation;
            return;
        }
    }
    line.keyed = c.MayAct();
    c.lines.push_back(std::move(line));
}

void Server::TakeKey(Client& c, Line& line) {
    std::string& given = line.parsed.command.key;
    const bool right = c.tcp && KeysMatch(given, m_options.tcpKey);
    // Not held in the line queue while the line waits its turn.
    given.clear();
    // The local socket needs no key: its peers are the user's own.
    if (!c.tcp)
        return;
    if (line.parsed.command.header == Header::KeyDisable) {
        c.keyed = false;
        return;
    }
    if (right) {
        if (!c.keyed)
            m_dialog.Note("TCP client " + c.peer + " gave the key");
        c.keyed = true;
        c.keyDueMs = 0;
        return;
    }
    // A wrong key also gives up a key given before.
    c.keyed = false;
    line.wrongKey = true;
    ++c.wrongKeys;
    const bool last = c.wrongKeys >= kMaxWrongKeys;
    NoteRefusal("TCP client " + c.peer + " gave a wrong key (" + std::to_string(c.wrongKeys) + " of " +
                    std::to_string(kMaxWrongKeys) + (last ? "), closed" : ")"),
                NowMs());
    if (last)
        Dismiss(c, std::string(reason::kWrongKey) + " " + std::to_string(kMaxWrongKeys) + " times");
}

void Server::Dismiss(Client& c, const std::string& why) {
    c.dismissed = true;
    c.lines.clear();
    c.wait = Client::Wait::None;
    Reply(c, ErrorAnswer(kCommandProtected, why + ", closed"));
}

void Server::NoteRefusal(const std::string& text, uint64_t nowMs) {
    if (nowMs - m_refusalMinuteMs >= kMinuteMs && m_refusalsUnnoted == 0) {
        m_refusalMinuteMs = nowMs;
        m_refusalsNoted = 0;
    }
    if (m_refusalsNoted < kRefusalNotesPerMinute) {
        ++m_refusalsNoted;
        m_dialog.Note(text);
    } else {
        // A flood from the network would otherwise flood the journal (and the dialog's
        // thread, which writes it).
        ++m_refusalsUnnoted;
    }
}

uint64_t Server::NextDeadline() const {
    uint64_t next = 0;
    auto consider = [&next](uint64_t due) {
        if (due != 0 && (next == 0 || due < next))
            next = due;
    };
    for (const auto& c : m_clients)
        if (!c->keyed && !c->dismissed)
            consider(c->keyDueMs);
    if (m_refusalsUnnoted > 0)
        consider(m_refusalMinuteMs + kMinuteMs);
    return next;
}

void Server::KeepDeadlines(uint64_t nowMs) {
    for (auto& c : m_clients)
        if (!c->keyed && !c->dismissed && c->keyDueMs != 0 && nowMs >= c->keyDueMs)
            Dismiss(*c, "no key within " + Shortest(m_options.keyWaitMs / 1000.0) + " s");
    if (m_refusalsUnnoted > 0 && nowMs - m_refusalMinuteMs >= kMinuteMs) {
        m_dialog.Note(std::to_string(m_refusalsUnnoted) +
                      " more wrong keys in the minute before, not listed one by one");
        m_refusalsUnnoted = 0;
        m_refusalsNoted = 0;
        m_refusalMinuteMs = nowMs;
    }
}

void Server::Handle(Client& c, Line& line) {
    if (line.overrun) {
        c.errors.Push(kInputBufferOverrun, reason::kLineTooLong);
        return;
    }
    const Parsed& parsed = line.parsed;
    if (parsed.error != kNoError) {
        c.errors.Push(parsed.error);
        return;
    }
    const Command& command = parsed.command;
    if (!line.keyed && !NeedsNoKey(command)) {
        c.errors.Push(kCommandProtected, reason::kKeyRequired);
        return;
    }
    if (line.wrongKey) {
        c.errors.Push(kCommandProtected, reason::kWrongKey);
        return;
    }
    // Taken on arrival.
    if (command.header == Header::KeyEnable || command.header == Header::KeyDisable ||
        command.header == Header::StopSince)
        return;
    if (command.header == Header::Cls) {
        c.errors.Clear();
        return;
    }
    if (Acts(command)) {
        // Refused at once when the operator has not allowed it; the dialog asks again when its
        // turn comes, since the operator may withdraw it meanwhile.
        if (!m_snapshot.remoteAllowed) {
            c.errors.Push(kCommandProtected, reason::kNotAllowed);
            return;
        }
        // A value outside the limits is refused before anything is typed; the dialog checks
        // again when its turn comes, against the limits in force then.
        if (const Answer range = CheckSetpoints(command, m_snapshot.limitsInForce); range.error != kNoError) {
            c.errors.Push(range.error, range.reason);
            return;
        }
        // A client that piles up commands gets the excess refused, not a server that stops
        // reading it (its ABORt would then wait behind them).
        if (c.waitingActions >= kMaxWaitingActions) {
            c.errors.Push(kQueueOverflow, reason::kTooManyWaiting);
            return;
        }
        ++c.waitingActions;
        m_dialog.Act(command, c.id, line.generation);
        return;
    }
    // Nobody is left to read the answer of a query.
    if (c.gone)
        return;
    switch (command.header) {
        case Header::Opc:
            c.wait = Client::Wait::Operations;
            return;
        case Header::Read:
            c.wait = Client::Wait::Tick;
            c.tickBefore = m_snapshot.tick;
            return;
        case Header::SystemError: {
            const ErrorQueue::Entry e = c.errors.PopEntry();
            Reply(c, ErrorAnswer(e.code, e.reason));
            return;
        }
        case Header::KeyState:
            Reply(c, line.keyed ? "1" : "0");
            return;
        case Header::StopGeneration:
            Reply(c, std::to_string(m_dialog.Generation()));
            return;
        default: {
            const Answer a = AnswerQuery(command, m_snapshot);
            if (a.error != kNoError)
                c.errors.Push(a.error, a.reason);
            else
                Reply(c, a.text);
            return;
        }
    }
}

void Server::Reply(Client& c, const std::string& text) {
    if (c.gone)
        return;
    if (c.OutPending() == 0) {
        c.out.clear();
        c.outSent = 0;
        c.outSinceMs = NowMs();
    }
    c.out += text;
    c.out += '\n';
}

void Server::Flush(Client& c, uint64_t nowMs) {
    for (;;) {
        if (c.gone) {
            c.out.clear();
            c.outSent = 0;
            return;
        }
        while (c.OutPending() > 0) {
            const long n = platform::SendSome(c.fd, c.out.data() + c.outSent, c.OutPending());
            if (n == platform::kFailed) {
                c.gone = true;
                break;
            }
            if (n == 0)
                break;
            c.outSent += static_cast<size_t>(n);
            c.outSinceMs = nowMs;
        }
        if (c.gone)
            continue;
        if (c.OutPending() > 0)
            break;
        // All taken: the lines held back for it may now be answered.
        c.out.clear();
        c.outSent = 0;
        Pump(c);
        if (c.OutPending() == 0)
            return;
    }
    if (c.outSent > kOutputLimit) {
        c.out.erase(0, c.outSent);
        c.outSent = 0;
    }
    if (nowMs - c.outSinceMs >= m_options.stalledMs)
        c.stalled = true;
}

}  // namespace remote
