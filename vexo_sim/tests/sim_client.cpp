// A small client of the simulator library, for the tests that need a whole
// process of their own: one that ends with ports still open, or one that is
// killed in the middle of a large write.
//
// usage: sim_client STEP...
//   open         opens a port
//   close        closes the port opened last that is still open
//   reload       vexo_sim_reload(), in the build against the control library
//   write BYTES  writes one binary value of BYTES bytes to the local system
//                through a port of its own
// Then returns from main, so that exit handlers run. Status 0 when every
// call succeeded; otherwise 1, with the failed step on standard output.
//
// The tests run it under vexo-sim exec's guard, which gives it the simulator
// library whatever the loader would find.
#include "vexo_client.h"
#ifdef VEXO_SIM_NEEDS_MARK
#include "vexo_sim_mark.h"
#endif
#ifdef VEXO_SIM_CONTROL
#include "vexo_sim_control.h"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The four calls, as the loader bound them.
struct vexo_calls {
    decltype(&VexoPortOpenEx) open_port;
    decltype(&VexoGetLocalAddressEx) local_address;
    decltype(&VexoSyncWriteReqEx) write_request;
    decltype(&VexoPortCloseEx) close_port;
};
const vexo_calls vexo = {VexoPortOpenEx, VexoGetLocalAddressEx, VexoSyncWriteReqEx, VexoPortCloseEx};


bool write_value(unsigned long bytes)
{
    const vexo_i32 port = vexo.open_port();
    if (!port)
        return false;
    ZelmAddr addr;
    memset(&addr, 0, sizeof addr);
    if (vexo.local_address(port, &addr) != 0)
        return false;
    addr.port = 10000;
    const std::string head = std::string("SOFTWARE\\Large") + '\0' + "Blob" + '\0' + "\x03\0\0\0"s;
    std::string record = head + std::string(bytes, '\x5a');
    const vexo_i32 written = vexo.write_request(port, &addr, 200, 0,
                                                static_cast<vexo_ui32>(record.size()), &record[0]);
    vexo.close_port(port);
    if (written != 0)
        printf("write: %x\n", static_cast<unsigned>(written));
    return written == 0;
}

} // namespace

int main(int argc, char** argv)
{
#ifdef VEXO_SIM_NEEDS_MARK
    // Status 3 tells the tests that the library it got is not the one that
    // carries the simulator's mark.
    if (vexo_sim_library_mark[0] != 'v')
        return 3;
#endif
    std::vector<vexo_i32> open_ports;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        bool ok = true;
        if (step == "open") {
            const vexo_i32 port = vexo.open_port();
            ok = port != 0;
            if (ok)
                open_ports.push_back(port);
        } else if (step == "close") {
            ok = !open_ports.empty() && vexo.close_port(open_ports.back()) == 0;
            if (!open_ports.empty())
                open_ports.pop_back();
#ifdef VEXO_SIM_CONTROL
        } else if (step == "reload") {
            vexo_sim_reload();
            open_ports.clear();
#endif
        } else if (step == "write" && i + 1 < argc) {
            ok = write_value(strtoul(argv[++i], nullptr, 10));
        } else {
            printf("unknown step %s\n", argv[i]);
            return 2;
        }
        if (!ok) {
            printf("step %d (%s) failed\n", i, step.c_str());
            return 1;
        }
    }
    return 0;
}
