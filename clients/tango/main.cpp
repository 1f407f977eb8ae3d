// RavlenTubeDS: the Tango device server of the RavlenTube class.
//   RavlenTubeDS INSTANCE                       with a Tango database (TANGO_HOST)
//   RavlenTubeDS INSTANCE -nodb -ORBendPoint giop:tcp::PORT -dlist DOMAIN/FAMILY/MEMBER
#include <tango.h>

#include <iostream>

#include "clients/tango/tube_device.h"

// Tango asks the server for its classes through this one function.
void Tango::DServer::class_factory() {
    add_class(ravlen::tango_ds::RavlenTubeClass::Init("RavlenTube"));
}

int main(int argc, char* argv[]) {
    try {
        Tango::Util* tg = Tango::Util::init(argc, argv);
        // Abort must not wait behind a command that waits on the program, so the kernel does
        // not serialise calls per device; the device guards its own values (and the kernel
        // still guards each attribute while its value goes out).
        tg->set_serial_model(Tango::NO_SYNC);
        tg->server_init(false);
        std::cout << "Ready to accept request" << std::endl;
        tg->server_run();
        tg->server_cleanup();
    } catch (const std::bad_alloc&) {
        std::cerr << "RavlenTubeDS: out of memory" << std::endl;
        return 1;
    } catch (const CORBA::Exception& e) {
        Tango::Except::print_exception(e);
        return 1;
    }
    return 0;
}
