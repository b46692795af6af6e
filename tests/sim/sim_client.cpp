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
#include "vexo_client.h"
#ifdef VEXO_SIM_CONTROL
#include "vexo_sim_control.h"
#endif
#ifdef VEXO_SIM_NEEDS_MARK
#include "vexo_sim_mark.h"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

bool write_value(unsigned long bytes)
{
    const vexo_i32 port = VexoPortOpenEx();
    if (!port)
        return false;
    ZelmAddr addr;
    memset(&addr, 0, sizeof addr);
    if (VexoGetLocalAddressEx(port, &addr) != 0)
        return false;
    addr.port = 10000;
    const std::string head = std::string("SOFTWARE\\Large") + '\0' + "Blob" + '\0' + "\x03\0\0\0"s;
    std::string record = head + std::string(bytes, '\x5a');
    const vexo_i32 written = VexoSyncWriteReqEx(port, &addr, 200, 0,
                                                static_cast<vexo_ui32>(record.size()), &record[0]);
    VexoPortCloseEx(port);
    if (written != 0)
        printf("write: %x\n", static_cast<unsigned>(written));
    return written == 0;
}

} // namespace

int main(int argc, char** argv)
{
#ifdef VEXO_SIM_NEEDS_MARK
    // Only the simulator defines the mark; the loader has already refused
    // any other library, so this merely keeps the reference.
    if (vexo_sim_library_mark[0] != 'v')
        return 3;
#endif
    std::vector<vexo_i32> open_ports;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        bool ok = true;
        if (step == "open") {
            const vexo_i32 port = VexoPortOpenEx();
            ok = port != 0;
            if (ok)
                open_ports.push_back(port);
        } else if (step == "close") {
            ok = !open_ports.empty() && VexoPortCloseEx(open_ports.back()) == 0;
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
