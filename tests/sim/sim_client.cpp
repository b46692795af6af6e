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
// Built as the client of the shared simulator (VEXO_SIM_NEEDS_MARK), it
// first checks that each of the four calls is defined by the simulator
// library; otherwise it says why on standard error and exits with status 127
// before any call.
#include "vexo_client.h"
#ifdef VEXO_SIM_CONTROL
#include "vexo_sim_control.h"
#endif
#ifdef VEXO_SIM_NEEDS_MARK
#include "vexo_sim_mark.h"

#include <dlfcn.h>
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The four calls, as the loader bound them. Every call goes through these,
// so that the addresses checked below are the ones called.
struct vexo_calls {
    decltype(&VexoPortOpenEx) open_port;
    decltype(&VexoGetLocalAddressEx) local_address;
    decltype(&VexoSyncWriteReqEx) write_request;
    decltype(&VexoPortCloseEx) close_port;
};
const vexo_calls vexo = {VexoPortOpenEx, VexoGetLocalAddressEx, VexoSyncWriteReqEx, VexoPortCloseEx};

#ifdef VEXO_SIM_NEEDS_MARK
// Needing the mark makes the loader refuse to start the program where no
// simulator library is loaded; but a library that comes before it in the
// lookup, a preloaded one for instance, would still answer the calls. So
// each call must be defined by the object that defines the mark.
bool bound_to_the_simulator()
{
    // Looked up after the program itself, which may hold a copy of the mark.
    const void* mark = dlsym(RTLD_NEXT, "vexo_sim_library_mark");
    Dl_info simulator;
    if (!mark || !dladdr(mark, &simulator)) {
        fputs("sim_client: not bound to the simulator: no library defines vexo_sim_library_mark\n", stderr);
        return false;
    }
    const struct {
        const char* name;
        const void* address;
    } calls[] = {
        {"VexoPortOpenEx", reinterpret_cast<const void*>(vexo.open_port)},
        {"VexoGetLocalAddressEx", reinterpret_cast<const void*>(vexo.local_address)},
        {"VexoSyncWriteReqEx", reinterpret_cast<const void*>(vexo.write_request)},
        {"VexoPortCloseEx", reinterpret_cast<const void*>(vexo.close_port)},
    };
    for (const auto& call : calls) {
        Dl_info info;
        if (!dladdr(call.address, &info)) {
            fprintf(stderr, "sim_client: not bound to the simulator: %s is defined by no loaded object\n",
                    call.name);
            return false;
        }
        if (info.dli_fbase != simulator.dli_fbase) {
            fprintf(stderr,
                    "sim_client: not bound to the simulator: %s is defined by %s, not by %s, which "
                    "defines vexo_sim_library_mark; no call made\n",
                    call.name, info.dli_fname, simulator.dli_fname);
            return false;
        }
    }
    return true;
}
#endif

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
    // The reference keeps the mark needed; the loader has bound it already.
    if (vexo_sim_library_mark[0] != 'v')
        return 3;
    if (!bound_to_the_simulator())
        return 127;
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
