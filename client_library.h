// The four calls of the Vexo client library, bound when the transfer starts.
//
// Two units define what is declared here, and each program links one:
// client_library.cpp, in the product, loads the client library by name with
// the dynamic loader when the transfer starts, so that everything before it
// (the help, the version, every command-line and file error) works on a
// machine without one; client_library_linked.cpp, in every test, fuzz and
// benchmark program, binds the calls of the simulator linked into the
// program, which then looks up no client library at all.
#ifndef KEYSTOW_CLIENT_LIBRARY_H
#define KEYSTOW_CLIENT_LIBRARY_H

#include <vexo_client.h>

// The client library's calls, each member the function of its name.
struct vexo_client_calls {
    decltype(&::VexoPortOpenEx) VexoPortOpenEx;
    decltype(&::VexoGetLocalAddressEx) VexoGetLocalAddressEx;
    decltype(&::VexoSyncWriteReqEx) VexoSyncWriteReqEx;
    decltype(&::VexoPortCloseEx) VexoPortCloseEx;
};

// The calls the transfer makes; bound only once load_client_library has
// returned true.
extern vexo_client_calls g_vexo_client;

// Binds the four calls of g_vexo_client, loading the client library the
// first time; true when all four are bound. Otherwise it writes one line on
// standard error that names the library and says what the dynamic loader
// said, and returns false: nothing of the library has been called then.
bool load_client_library();

#endif
