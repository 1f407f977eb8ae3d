// ravlen-ca: a Channel Access server for the tube, one more client of RavlenCtrl's remote
// interface. It never touches the board and keeps nothing of the tube but what the program
// answers; the interlock, the limits, the operator's permission and the stop stay there.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "clients/epics/ca_server.h"
#include "clients/epics/pv_table.h"
#include "clients/epics/tube_links.h"
#include "clients/link/program_link.h"
#include "platform/stream_socket.h"

namespace {

const char* const kUsage =
    "Usage: ravlen-ca [--prefix PREFIX] [--control-socket PATH | --tcp HOST:PORT [--key-file FILE]]\n"
    "Serves the tube's process variables (PREFIX, by default RAVLEN:, then VOLT, VOLT_RBV, HV, ...)\n"
    "over Channel Access, as a client of RavlenCtrl's remote interface: its local socket unless\n"
    "another is named, or TCP with the key. EPICS_CAS_SERVER_PORT, EPICS_CAS_INTF_ADDR_LIST,\n"
    "EPICS_CAS_BEACON_ADDR_LIST and EPICS_CAS_BEACON_PERIOD are honoured.\n";

int Usage(const std::string& error) {
    std::cerr << "ravlen-ca: " << error << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace ravlen;
    std::string prefix = "RAVLEN:", socketPath, tcp, keyFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (!((arg == "--prefix" && value(prefix)) || (arg == "--control-socket" && value(socketPath)) ||
              (arg == "--tcp" && value(tcp)) || (arg == "--key-file" && value(keyFile))))
            return Usage("unknown or incomplete option " + arg);
    }
    link::Endpoint endpoint;
    if (!tcp.empty()) {
        const size_t colon = tcp.rfind(':');
        char* end = nullptr;
        const long port = colon == std::string::npos ? 0 : std::strtol(tcp.c_str() + colon + 1, &end, 10);
        if (colon == std::string::npos || colon == 0 || *end != '\0' || port < 1 || port > 65535)
            return Usage("--tcp wants HOST:PORT");
        endpoint.host = tcp.substr(0, colon);
        endpoint.port = static_cast<uint16_t>(port);
        endpoint.keyFile = keyFile;
    } else if (!keyFile.empty()) {
        return Usage("--key-file goes with --tcp");
    } else if (!socketPath.empty()) {
        endpoint.localPath = socketPath;
    } else {
        // The program's own default, found the same way it finds it.
        std::string error;
        endpoint.localPath = platform::UserRuntimePath("ravlenctrl", "ravlenctrl.sock", error);
        if (endpoint.localPath.empty())
            return Usage("no control socket: " + error);
    }

    // The signals that end the server are taken by the serving loop alone: every thread started
    // from here on blocks them.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int stopFd = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);

    try {
        // The table tells the server of changes from the links' threads, which start after the
        // server is there and end before it goes.
        std::atomic<epics::CaServer*> server{nullptr};
        epics::PvTable table(prefix, [&server] {
            if (epics::CaServer* s = server.load())
                s->Wake();
        });
        epics::CaServer ca(epics::ConfigFromEnvironment(), table);
        ca.Open();
        server = &ca;
        epics::TubeLinks links(endpoint, table, [&ca](const epics::WriteRequest& r, uint32_t status) {
            ca.Completed(r, status);
        });
        ca.SetWriter([&links](const epics::WriteRequest& r) { links.Write(r); });
        links.Start();
        std::cout << "ravlen-ca: serving " << prefix << "* on port " << ca.TcpPort() << " for RavlenCtrl at "
                  << endpoint.Describe() << std::endl;
        ca.Run(stopFd);
        // The links close without a word that acts on the tube; writes still waiting are
        // dropped with the circuits.
        ca.SetWriter(nullptr);
        links.Stop();
    } catch (const std::exception& e) {
        std::cerr << "ravlen-ca: " << e.what() << std::endl;
        return 1;
    }
    std::cout << "ravlen-ca: ended" << std::endl;
    return 0;
}
