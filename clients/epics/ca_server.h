// The Channel Access side of ravlen-ca: name searches on UDP, beacons, and one TCP circuit per
// client, all served by one thread around poll(), so that no client can hold another. Each
// circuit has its own splitter and a bounded send queue: a client that stops reading has its
// monitor updates coalesced to the latest value per subscription, and is dropped when it still
// takes nothing; a malformed stream or a vanished client closes its own circuit alone.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clients/epics/ca_message.h"
#include "clients/epics/pv_table.h"
#include "clients/epics/tube_links.h"

namespace ravlen::epics {

struct ServerConfig {
    uint16_t port = ca::kDefaultServerPort;
    in_addr interface {};  // INADDR_ANY unless EPICS_CAS_INTF_ADDR_LIST names one
    std::vector<sockaddr_in> beaconTo;
    double beaconPeriodS = 15;
    // A circuit's send queue: monitor updates are coalesced beyond the first bound, the
    // circuit is dropped beyond the second or when its client has taken nothing for stuckMs.
    size_t coalesceBytes = 64 * 1024;
    size_t limitBytes = 1024 * 1024;
    int stuckMs = 10000;
};

// The configuration from the EPICS environment variables servers honour; throws
// std::runtime_error for a value it cannot use.
ServerConfig ConfigFromEnvironment();

class CaServer {
public:
    using Writer = std::function<void(const WriteRequest&)>;
    CaServer(ServerConfig config, PvTable& table);
    ~CaServer();

    // Binds the sockets; throws std::runtime_error when it cannot.
    void Open();
    void SetWriter(Writer writer) { m_writer = std::move(writer); }
    // Serves until `stopFd` becomes readable (a signalfd), then tells every client the channels
    // are gone and closes.
    void Run(int stopFd);

    // From any thread: a write has ended with this status.
    void Completed(const WriteRequest& request, uint32_t status);
    // From any thread: the table has events to post.
    void Wake();

    uint16_t TcpPort() const { return m_tcpPort; }

private:
    struct Channel {
        uint32_t cid = 0;
        Pv pv = Pv::Status;
        uint32_t rights = 0;
    };
    struct Subscription {
        uint32_t sid = 0;
        uint16_t dataType = 0;
        uint32_t count = 0;
        uint16_t mask = 0;
        bool pending = false;  // an update held back while the queue is full
    };
    struct Circuit {
        int fd = -1;
        uint64_t serial = 0;
        std::string peer;
        ca::Splitter splitter;
        std::vector<ca::Bytes> out;
        size_t outFront = 0;  // bytes of out[0] already sent
        size_t outBytes = 0;
        int64_t stuckSinceMs = 0;                        // when bytes began to wait without any going out
        std::map<uint32_t, Channel> channels;            // by the server's channel id
        std::map<uint32_t, Subscription> subscriptions;  // by the client's subscription id
        bool closing = false;
    };

    void Accept();
    void ReadUdp();
    void SendBeacon();
    void ReadCircuit(Circuit& c);
    void FlushCircuit(Circuit& c, int64_t nowMs);
    void Handle(Circuit& c, const ca::Message& m);
    void HandleWrite(Circuit& c, const ca::Message& m, const ca::ChannelRequest& r);
    void Queue(Circuit& c, ca::Bytes bytes);
    void PostEvent(Circuit& c, uint32_t subscriptionId, Subscription& s, const ca::Value& value);
    void Post(const PvTable::Events& events);
    uint32_t RightsFor(Pv pv) const;
    void DrainCompletions();
    void Close(Circuit& c, const std::string& why);

    ServerConfig m_config;
    PvTable& m_table;
    Writer m_writer;
    int m_udp = -1, m_tcp = -1, m_beacon = -1, m_wake = -1;
    uint16_t m_tcpPort = 0;
    uint32_t m_beaconId = 0;
    double m_beaconIntervalS = 0.02;
    int64_t m_nextBeaconMs = 0;
    bool m_remoteAllowed = false;
    uint32_t m_nextSid = 1;
    uint64_t m_nextSerial = 1;
    std::map<uint64_t, std::unique_ptr<Circuit>> m_circuits;

    std::mutex m_completionsMutex;
    std::vector<std::pair<WriteRequest, uint32_t>> m_completions;
};

}  // namespace ravlen::epics
