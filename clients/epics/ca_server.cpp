/*
 * Serves Channel Access for the names in a PvTable: it answers UDP name searches, sends beacons,
 * and keeps one non-blocking TCP circuit per client. All of this runs on the thread that calls
 * Run. ConfigFromEnvironment builds the ServerConfig, and Open must bind the sockets before Run
 * starts polling. Other threads reach the loop only through Completed and Wake. Both leave work
 * behind a mutex or in the PvTable and then bump an eventfd. Writes go out through m_writer and
 * are answered later, keyed by the circuit's serial, so a reply for a circuit that has since
 * closed is dropped.
 */
#include "clients/epics/ca_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "clients/epics/ca_value.h"

namespace ravlen::epics {

namespace {

// Uses the steady clock, so beacon timing and the stuck-client check do not jump when the wall
// clock is changed.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// An unset variable and an empty one both give "". Where the difference matters, callers use
// getenv directly.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The whole text must be a decimal number from 1 to 65535, so "5064" passes while "5064x", "0" and
// "" throw. The empty check is needed because strtol on "" leaves end at the terminator.
uint16_t PortFrom(const std::string& text, const char* what) {
    char* end = nullptr;
    const long port = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || port < 1 || port > 65535)
        throw std::runtime_error(std::string(what) + " is no port number: " + text);
    return static_cast<uint16_t>(port);
}

// "host[:port]" as EPICS address lists write them.
sockaddr_in AddressFrom(const std::string& entry, uint16_t defaultPort) {
    std::string host = entry;
    uint16_t port = defaultPort;
    if (const size_t colon = entry.rfind(':'); colon != std::string::npos) {
        host = entry.substr(0, colon);
        port = PortFrom(entry.substr(colon + 1), "an address list's port");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // A dotted quad is taken as it is; anything else is resolved, and the first IPv4 result is
    // used.
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1)
        return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        throw std::runtime_error("cannot resolve " + host);
    a.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return a;
}

// Address lists are separated by whitespace; a blank string gives no words.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Only these three spellings turn a feature off; anything else, empty included, leaves it on.
bool No(const std::string& text) {
    return text == "NO" || text == "no" || text == "No";
}

std::string Describe(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

// For each setting, the server-specific variable wins over the general CA one, which wins over the
// default.
ServerConfig ConfigFromEnvironment() {
    ServerConfig c;
    if (const std::string port = Env("EPICS_CAS_SERVER_PORT"); !port.empty())
        c.port = PortFrom(port, "EPICS_CAS_SERVER_PORT");
    else if (const std::string caPort = Env("EPICS_CA_SERVER_PORT"); !caPort.empty())
        c.port = PortFrom(caPort, "EPICS_CA_SERVER_PORT");
    // Only the first entry of the interface list is used, and only its address; the port comes
    // from c.port.
    c.interface.s_addr = htonl(INADDR_ANY);
    if (const std::vector<std::string> list = Words(Env("EPICS_CAS_INTF_ADDR_LIST")); !list.empty())
        c.interface = AddressFrom(list.front(), c.port).sin_addr;

    uint16_t beaconPort = ca::kDefaultBeaconPort;
    if (const std::string port = Env("EPICS_CAS_BEACON_PORT"); !port.empty())
        beaconPort = PortFrom(port, "EPICS_CAS_BEACON_PORT");
    else if (const std::string repeater = Env("EPICS_CA_REPEATER_PORT"); !repeater.empty())
        beaconPort = PortFrom(repeater, "EPICS_CA_REPEATER_PORT");
    // As other servers do: the server's own list, else the clients' one; the broadcast
    // addresses of the interfaces unless told not to.
    std::string list = Env("EPICS_CAS_BEACON_ADDR_LIST");
    std::string automatic = Env("EPICS_CAS_AUTO_BEACON_ADDR_LIST");
    // getenv tells a list that is set but empty from an unset one. An empty
    // EPICS_CAS_BEACON_ADDR_LIST therefore still blocks the fallback to the clients' list.
    if (list.empty() && std::getenv("EPICS_CAS_BEACON_ADDR_LIST") == nullptr)
        list = Env("EPICS_CA_ADDR_LIST");
    if (automatic.empty())
        automatic = Env("EPICS_CA_AUTO_ADDR_LIST");
    for (const std::string& entry : Words(list))
        c.beaconTo.push_back(AddressFrom(entry, beaconPort));
    // Unless the automatic list is off, each up, broadcast-capable IPv4 interface adds its
    // broadcast address, with the port replaced by the beacon port.
    if (!No(automatic)) {
        ifaddrs* all = nullptr;
        if (getifaddrs(&all) == 0) {
            for (ifaddrs* i = all; i; i = i->ifa_next)
                if (i->ifa_broadaddr && i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
                    (i->ifa_flags & IFF_BROADCAST) && (i->ifa_flags & IFF_UP)) {
                    sockaddr_in a = *reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr);
                    a.sin_port = htons(beaconPort);
                    c.beaconTo.push_back(a);
                }
            // If getifaddrs fails, the interface addresses are skipped silently, but the loopback
            // entry below is still added.
            freeifaddrs(all);
        }
        // Clients on this machine hear beacons through their repeater on the loopback.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(beaconPort);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        c.beaconTo.push_back(local);
    }
    // A period is taken only if it is fully numeric and between 0.1 and 3600 seconds. Otherwise
    // the default stays, without the throw that ports get.
    if (const std::string period = Env("EPICS_CAS_BEACON_PERIOD"); !period.empty()) {
        char* end = nullptr;
        const double seconds = std::strtod(period.c_str(), &end);
        if (*end == '\0' && seconds >= 0.1 && seconds <= 3600)
            c.beaconPeriodS = seconds;
    }
    return c;
}

// Only the wakeup eventfd is made here; the sockets wait for Open.
CaServer::CaServer(ServerConfig config, PvTable& table) : m_config(std::move(config)), m_table(table) {
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Closes every circuit and then each server descriptor that was opened; -1 marks one that never
// was.
CaServer::~CaServer() {
    for (auto& [serial, c] : m_circuits)
        close(c->fd);
    for (int fd : {m_udp, m_tcp, m_beacon, m_wake})
        if (fd >= 0)
            close(fd);
}

// TCP is bound first, because m_tcpPort must be known before any search reply or beacon names it.
void CaServer::Open() {
    auto fail = [](const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = m_config.interface;
    addr.sin_port = htons(m_config.port);

    m_tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(m_tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Another server has the port: clients learn ours from the search reply.
        if (errno != EADDRINUSE)
            fail("cannot bind TCP " + Describe(addr));
        // Port 0 lets the kernel pick a free port. Clients still find the server, because search
        // replies carry m_tcpPort.
        sockaddr_in any = addr;
        any.sin_port = 0;
        if (bind(m_tcp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            fail("cannot bind TCP");
    }
    if (listen(m_tcp, 64) != 0)
        fail("cannot listen");
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    // Reads back the port actually bound, which differs from the configured one after the fallback
    // to 0.
    getsockname(m_tcp, reinterpret_cast<sockaddr*>(&bound), &size);
    m_tcpPort = ntohs(bound.sin_port);

    m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Several servers on one machine share the search port.
    setsockopt(m_udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Unlike TCP, a UDP bind failure is fatal: without it no search can be answered.
    if (bind(m_udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail("cannot bind UDP " + Describe(addr));

    m_beacon = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // SO_BROADCAST is required to send to the interface broadcast addresses in beaconTo.
    setsockopt(m_beacon, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // Snapshot that Post compares against to notice when remote control is switched on or off.
    m_remoteAllowed = m_table.RemoteAllowed();
}

// Adds 1 to the eventfd counter. Several calls before the loop reads it merge into one wakeup.
void CaServer::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_wake, &one, sizeof one);
}

// The lock covers only the push; Wake follows so the loop drains the queue on its next pass.
void CaServer::Completed(const WriteRequest& request, uint32_t status) {
    {
        std::lock_guard<std::mutex> lock(m_completionsMutex);
        m_completions.emplace_back(request, status);
    }
    Wake();
}

// Reading is always granted. Writing needs a writable PV and either Pv::Abort or remote control
// allowed; so with remote control off, only Abort stays writable.
uint32_t CaServer::RightsFor(Pv pv) const {
    // The stop is for everyone, always, as in the program.
    const bool write = Writable(pv) && (pv == Pv::Abort || m_remoteAllowed);
    return ca::kReadAccess | (write ? ca::kWriteAccess : 0);
}

void CaServer::Run(int stopFd) {
    // Due at once, so the first beacon goes out on entry.
    m_nextBeaconMs = NowMs();
    for (;;) {
        const int64_t now = NowMs();
        if (now >= m_nextBeaconMs)
            SendBeacon();
        // Slots 0 to 3 are fixed; circuit i sits at slot 4+i and is matched back through serials,
        // not by map position.
        std::vector<pollfd> fds = {
            {stopFd, POLLIN, 0}, {m_wake, POLLIN, 0}, {m_udp, POLLIN, 0}, {m_tcp, POLLIN, 0}};
        std::vector<uint64_t> serials;
        for (auto& [serial, c] : m_circuits) {
            // POLLOUT is asked for only while output is queued; otherwise poll would return at
            // once on every writable socket.
            fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
            serials.push_back(serial);
        }
        // Sleeps until the next beacon, at most 1 s and at least 0. For example, a beacon due in
        // 2500 ms gives 1000, and an overdue one gives 0.
        const int timeout = static_cast<int>(std::clamp<int64_t>(m_nextBeaconMs - NowMs(), 0, 1000));
        // On EINTR the revents stay 0 as built above, so every check below is false and the loop
        // simply goes round again.
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (fds[0].revents & POLLIN)
            break;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            // Reading resets the eventfd counter; the table's events and the write completions are
            // then handled together.
            [[maybe_unused]] const ssize_t n = read(m_wake, &count, sizeof count);
            Post(m_table.TakeEvents());
            DrainCompletions();
        }
        if (fds[2].revents & POLLIN)
            ReadUdp();
        if (fds[3].revents & POLLIN)
            Accept();
        // One timestamp serves every flush of this pass.
        const int64_t after = NowMs();
        for (size_t i = 0; i < serials.size(); ++i) {
            const auto found = m_circuits.find(serials[i]);
            if (found == m_circuits.end())
                continue;
            Circuit& c = *found->second;
            if (fds[4 + i].revents & (POLLIN | POLLHUP | POLLERR))
                ReadCircuit(c);
            // Every live circuit is flushed each pass, not only on POLLOUT, so held-back updates
            // and the stuck check run even when nothing arrives.
            if (!c.closing)
                FlushCircuit(c, after);
        }
        // Circuits are erased only here, after all handlers ran, so the Circuit references used
        // during the pass stay valid; Close only marks them.
        for (auto it = m_circuits.begin(); it != m_circuits.end();) {
            if (it->second->closing) {
                close(it->second->fd);
                it = m_circuits.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The end: every channel is gone, said to each client as far as its socket takes it now;
    // nothing here waits for a client.
    for (auto& [serial, c] : m_circuits) {
        // Each client gets a disconnect for each of its channels. It is sent with one non-blocking
        // flush, and whatever does not fit is lost.
        for (const auto& [sid, channel] : c->channels)
            Queue(*c, ca::ServerDisconn(channel.cid));
        FlushCircuit(*c, NowMs());
        // Shutting down the write side first lets the client read what was sent before it sees the
        // end of the stream.
        shutdown(c->fd, SHUT_WR);
        close(c->fd);
    }
    m_circuits.clear();
}

void CaServer::SendBeacon() {
    // Each beacon carries the next id; it is sent to every address in beaconTo, and send errors
    // are ignored.
    const ca::Bytes beacon = ca::Beacon(m_tcpPort, m_beaconId++);
    for (const sockaddr_in& to : m_config.beaconTo)
        sendto(m_beacon, beacon.data(), beacon.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Fast at first, so that clients waiting for the server notice it, then every period.
    m_nextBeaconMs = NowMs() + static_cast<int64_t>(m_beaconIntervalS * 1000);
    m_beaconIntervalS = std::min(m_beaconIntervalS * 2, m_config.beaconPeriodS);
}

void CaServer::ReadUdp() {
    // At most 64 datagrams per pass, so a burst of searches cannot starve the TCP circuits.
    for (int i = 0; i < 64; ++i) {
        uint8_t datagram[65536];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n =
            recvfrom(m_udp, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &size);
        // Negative means the queue is empty (EAGAIN) or an error; either ends this pass.
        if (n < 0)
            return;
        const auto messages = ca::SplitDatagram(std::span<const uint8_t>(datagram, static_cast<size_t>(n)));
        // A datagram that does not split into messages is skipped whole.
        if (!messages)
            continue;
        ca::Bytes reply;
        for (const ca::Message& m : *messages) {
            if (m.header.command != ca::kSearch)
                continue;
            const auto search = ca::DecodeSearch(m);
            // Only its own names: other servers answer for theirs.
            if (!search || !m_table.Find(search->name))
                continue;
            // The version message goes in front only once a name matched, so a datagram with no
            // known names gets no reply.
            if (reply.empty())
                reply = ca::VersionMessage();
            const ca::Bytes found = ca::SearchReply(m_tcpPort, search->searchId);
            reply.insert(reply.end(), found.begin(), found.end());
        }
        if (!reply.empty())
            sendto(m_udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
}

// Accepts until the backlog is empty. Each circuit gets a new serial and has the version message
// queued before anything else.
void CaServer::Accept() {
    for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const int fd =
            accept4(m_tcp, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const int one = 1;
        // Disables Nagle's algorithm, so small replies are not held back waiting for more data.
        setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
        auto c = std::make_unique<Circuit>();
        c->fd = fd;
        // Serials only increase, so a late write completion for a closed circuit cannot reach a
        // newer one.
        c->serial = m_nextSerial++;
        c->peer = Describe(from);
        Queue(*c, ca::VersionMessage());
        m_circuits.emplace(c->serial, std::move(c));
    }
}

void CaServer::ReadCircuit(Circuit& c) {
    uint8_t buffer[16384];
    // At most this much per round, so that a client that floods waits its turn.
    for (int round = 0; round < 4 && !c.closing; ++round) {
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        // 0 means the client closed; any error other than "try again" also ends the circuit.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Close(c, "client gone");
            return;
        }
        if (n < 0)
            return;
        std::span<const uint8_t> rest(buffer, static_cast<size_t>(n));
        while (!rest.empty() && !c.closing) {
            // The splitter consumes what it can. A finished message is handled at once. If nothing
            // was taken and nothing is ready, the loop stops instead of spinning.
            const size_t taken = c.splitter.Take(rest);
            rest = rest.subspan(taken);
            if (!c.splitter.Error().empty()) {
                Close(c, c.splitter.Error());
                return;
            }
            if (c.splitter.Ready())
                Handle(c, c.splitter.Pop());
            else if (taken == 0)
                break;
        }
    }
}

void CaServer::Queue(Circuit& c, ca::Bytes bytes) {
    // The stuck timer starts when the queue goes from empty to not empty.
    if (c.out.empty())
        c.stuckSinceMs = NowMs();
    c.outBytes += bytes.size();
    c.out.push_back(std::move(bytes));
    // Over limitBytes the circuit is only marked closing; it is removed at the end of Run's pass.
    if (c.outBytes > m_config.limitBytes)
        Close(c, "send queue full");
}

void CaServer::FlushCircuit(Circuit& c, int64_t nowMs) {
    bool progress = false;
    while (!c.out.empty()) {
        const ca::Bytes& front = c.out.front();
        // outFront resumes a partly sent front buffer; MSG_NOSIGNAL turns a closed peer into an
        // error return instead of SIGPIPE.
        const ssize_t n = send(c.fd, front.data() + c.outFront, front.size() - c.outFront, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                Close(c, "client gone");
            break;
        }
        progress = progress || n > 0;
        c.outFront += static_cast<size_t>(n);
        c.outBytes -= static_cast<size_t>(n);
        if (c.outFront < front.size())
            break;
        c.out.erase(c.out.begin());
        c.outFront = 0;
    }
    // Any byte sent restarts the stuck timer.
    if (progress)
        c.stuckSinceMs = nowMs;
    if (c.closing)
        return;
    // Updates held back go out, each subscription's latest value once, as room comes.
    if (c.outBytes < m_config.coalesceBytes / 2)
        for (auto& [id, s] : c.subscriptions)
            if (s.pending) {
                const auto channel = c.channels.find(s.sid);
                s.pending = false;
                if (channel != c.channels.end())
                    PostEvent(c, id, s, m_table.Get(channel->second.pv));
            }
    // A circuit whose queue has had no progress for longer than stuckMs (10 s by default) is
    // dropped.
    if (!c.out.empty() && nowMs - c.stuckSinceMs > m_config.stuckMs)
        Close(c, "client takes nothing");
}

// At or above coalesceBytes an update is only marked pending and FlushCircuit sends it later. A
// value that cannot be encoded for the subscription's type is skipped.
void CaServer::PostEvent(Circuit& c, uint32_t subscriptionId, Subscription& s, const ca::Value& value) {
    if (c.outBytes >= m_config.coalesceBytes) {
        s.pending = true;
        return;
    }
    const auto bytes = ca::EncodeValue(value, s.dataType);
    if (!bytes)
        return;
    Queue(c, ca::EventAddReply(s.dataType, 1, ca::kNormal, subscriptionId, *bytes));
}

void CaServer::Post(const PvTable::Events& events) {
    const bool allowed = m_table.RemoteAllowed();
    // Rights are rechecked when the table says so or when the remote-control switch flipped since
    // the last look.
    const bool rightsChanged = events.rightsChanged || allowed != m_remoteAllowed;
    m_remoteAllowed = allowed;
    // Caches each PV's value once per call, so many subscribers to one PV cost one Get.
    std::array<std::optional<ca::Value>, kPvCount> values;
    for (auto& [serial, c] : m_circuits) {
        if (c->closing)
            continue;
        if (rightsChanged)
            for (auto& [sid, channel] : c->channels) {
                const uint32_t rights = RightsFor(channel.pv);
                if (rights != channel.rights) {
                    channel.rights = rights;
                    Queue(*c, ca::AccessRights(channel.cid, rights));
                }
            }
        for (auto& [id, s] : c->subscriptions) {
            const auto channel = c->channels.find(s.sid);
            if (channel == c->channels.end())
                continue;
            const size_t index = static_cast<size_t>(channel->second.pv);
            // Only events in the subscription's mask are sent.
            if ((events.masks[index] & s.mask) == 0)
                continue;
            if (!values[index])
                values[index] = m_table.Get(channel->second.pv);
            PostEvent(*c, id, s, *values[index]);
        }
    }
}

void CaServer::DrainCompletions() {
    std::vector<std::pair<WriteRequest, uint32_t>> done;
    {
        std::lock_guard<std::mutex> lock(m_completionsMutex);
        // Swapping under the lock keeps the mutex held only briefly; queuing happens outside it.
        done.swap(m_completions);
    }
    for (const auto& [request, status] : done) {
        const auto found = m_circuits.find(request.circuit);
        // Completions for gone or closing circuits, and for plain writes that expect no reply, are
        // dropped.
        if (found == m_circuits.end() || found->second->closing || !request.notify)
            continue;
        Queue(*found->second, ca::WriteNotifyReply(request.dataType, request.count, status, request.ioid));
    }
}

// Idempotent: only the first call marks and logs, and the socket is closed later by Run.
void CaServer::Close(Circuit& c, const std::string& why) {
    if (c.closing)
        return;
    c.closing = true;
    std::cerr << "ravlen-ca: circuit of " << c.peer << " closed: " << why << std::endl;
}

void CaServer::Handle(Circuit& c, const ca::Message& m) {
    switch (m.header.command) {
        case ca::kVersion:
        case ca::kClientName:
        case ca::kHostName:
        // These commands need no answer: client names are not used, and the send queue handles
        // flow control.
        case 8:   // EVENTS_OFF
        case 9:   // EVENTS_ON
        case 10:  // READ_SYNC
            // Names are for the log of servers that keep one; flow control is the send queue's.
            return;
        case ca::kEcho:
            Queue(c, ca::EchoMessage());
            return;
        case ca::kCreateChan: {
            const auto request = ca::DecodeCreateChan(m);
            if (!request) {
                Close(c, "malformed CREATE_CHAN");
                return;
            }
            const auto pv = m_table.Find(request->name);
            if (!pv) {
                Queue(c, ca::CreateChFail(request->cid));
                return;
            }
            // Server ids come from one counter shared by all circuits.
            const uint32_t sid = m_nextSid++;
            Channel channel{request->cid, *pv, RightsFor(*pv)};
            c.channels[sid] = channel;
            // Access rights are sent before the create reply.
            Queue(c, ca::AccessRights(request->cid, channel.rights));
            Queue(c, ca::CreateChanReply(request->cid, sid, m_table.Get(*pv).type));
            return;
        }
        default:
            break;
    }
    const auto r = ca::DecodeChannelRequest(m);
    // Requests that do not decode are ignored unless they claim one of these commands, in which
    // case the stream can no longer be trusted.
    if (!r) {
        // Commands this server has no use for are passed over; a known one that is not what it
        // claims to be leaves the stream in doubt.
        if (m.header.command == ca::kReadNotify || m.header.command == ca::kWrite ||
            m.header.command == ca::kWriteNotify || m.header.command == ca::kEventAdd ||
            m.header.command == ca::kEventCancel || m.header.command == ca::kClearChannel)
            Close(c, "malformed request " + std::to_string(m.header.command));
        return;
    }
    const auto channel = c.channels.find(r->sid);
    if (channel == c.channels.end()) {
        // An unknown channel id gets an error, but the circuit stays open.
        Queue(c, ca::ErrorMessage(0, ca::kBadChannelId, m.header, "no such channel"));
        return;
    }
    const Pv pv = channel->second.pv;
    switch (r->command) {
        case ca::kReadNotify: {
            const auto bytes = ca::EncodeValue(m_table.Get(pv), r->dataType);
            // Only single-element reads are served: an unencodable type gets kBadType and a count
            // above 1 gets kBadCount.
            if (!bytes)
                Queue(c, ca::ReadNotifyReply(r->dataType, r->count, ca::kBadType, r->id, {}));
            else if (r->count > 1)
                Queue(c, ca::ReadNotifyReply(r->dataType, r->count, ca::kBadCount, r->id, {}));
            else
                Queue(c, ca::ReadNotifyReply(r->dataType, 1, ca::kNormal, r->id, *bytes));
            return;
        }
        case ca::kWrite:
        case ca::kWriteNotify:
            HandleWrite(c, m, *r);
            return;
        case ca::kEventAdd: {
            if (!ca::Served(r->dataType)) {
                Queue(c, ca::ErrorMessage(channel->second.cid, ca::kBadType, m.header, "type not served"));
                return;
            }
            // Reusing a subscription id replaces the old subscription. A zero mask defaults to
            // value and alarm.
            Subscription& s = c.subscriptions[r->id];
            s = Subscription{r->sid, r->dataType, r->count,
                             r->mask ? r->mask : uint16_t(ca::kEventValue | ca::kEventAlarm)};
            // The first update is the value now.
            PostEvent(c, r->id, s, m_table.Get(pv));
            return;
        }
        case ca::kEventCancel: {
            const auto s = c.subscriptions.find(r->id);
            if (s != c.subscriptions.end()) {
                Queue(c, ca::EventCancelReply(s->second.dataType, s->second.count, r->sid, r->id));
                c.subscriptions.erase(s);
            }
            return;
        }
        case ca::kClearChannel: {
            // The channel's subscriptions go first, so none is left pointing at a removed channel.
            std::erase_if(c.subscriptions, [&](const auto& s) { return s.second.sid == r->sid; });
            Queue(c, ca::ClearChannelReply(r->sid, channel->second.cid));
            c.channels.erase(channel);
            return;
        }
        default:
            return;
    }
}

void CaServer::HandleWrite(Circuit& c, const ca::Message& m, const ca::ChannelRequest& r) {
    // at() cannot miss, because Handle found this channel just before.
    const Channel& channel = c.channels.at(r.sid);
    const bool notify = r.command == ca::kWriteNotify;
    // A notified write is refused with its own reply; a plain write has none, so it gets an error
    // message instead.
    auto refuse = [&](uint32_t status, const std::string& why) {
        if (notify)
            Queue(c, ca::WriteNotifyReply(r.dataType, r.count, status, r.id));
        else
            Queue(c, ca::ErrorMessage(channel.cid, status, m.header, why));
    };
    if (!(RightsFor(channel.pv) & ca::kWriteAccess)) {
        refuse(ca::kNoWriteAccess, "remote control not allowed");
        return;
    }
    const auto written = ca::DecodeWritten(r.dataType, r.count, r.value, m_table.Get(channel.pv));
    if (!written) {
        // A string that does not fit the channel gets kBadStr; any other undecodable type gets
        // kPutFail.
        refuse(r.dataType == ca::kDbrString ? ca::kBadStr : ca::kPutFail, "not a value of this channel");
        return;
    }
    // Without a writer from SetWriter there is nowhere to send the write.
    if (!m_writer) {
        refuse(ca::kPutFail, "not ready");
        return;
    }
    WriteRequest request;
    request.pv = channel.pv;
    request.number = written->number;
    request.circuit = c.serial;
    request.ioid = r.id;
    request.dataType = r.dataType;
    request.count = r.count;
    request.notify = notify;
    // No reply is sent here. It comes later through Completed and DrainCompletions, matched by
    // circuit serial and ioid.
    m_writer(request);
}

}  // namespace ravlen::epics
