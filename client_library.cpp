// The product's binding of the four client calls: loads the Vexo client
// library with the dynamic loader when the transfer starts.
#include "client_library.h"

#include "visible_text.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

#ifndef KEYSTOW_VEXO_LOAD_NAME
// The build names the library it found (its soname, when it has one).
#define KEYSTOW_VEXO_LOAD_NAME "libMoVexoDll.so"
#endif

vexo_client_calls g_vexo_client = {};

namespace {

// The name the library is loaded by, in a section of its own, so that a
// check can read it from the program file without running it
// (readelf -p keystow_client_library).
__attribute__((section("keystow_client_library"), used)) const char client_library_name[] =
    KEYSTOW_VEXO_LOAD_NAME;

// Says that the library cannot be used, and why in the loader's words, with
// each control byte as \xNN (the text may hold a path of the environment's):
// one write, so that no other line can land inside it.
void report_unusable_library(const char* why)
{
    std::string line = "keystow: cannot load the Vexo client library ";
    line += client_library_name;
    line += ": ";
    write_visible_to(
        [](void* text, const char* piece, size_t length) { static_cast<std::string*>(text)->append(piece, length); },
        &line, why, strlen(why));
    line += '\n';
    fflush(stdout);
    const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    (void)written;
}

// Binds call to the library's symbol name; false, with the loader's words in
// why, when it has none.
template <typename Call>
bool bind_call(void* library, const char* name, Call& call, std::string& why)
{
    dlerror();
    void* const symbol = dlsym(library, name);
    if (const char* error = dlerror()) {
        why = error;
        return false;
    }
    if (!symbol) {
        why = std::string(name) + " is a null symbol";
        return false;
    }
    call = reinterpret_cast<Call>(symbol);
    return true;
}

} // namespace

bool load_client_library()
{
    static bool loaded = false;
    if (loaded)
        return true;
    // Searched as the loader searches for a library a program needs:
    // LD_LIBRARY_PATH, the program's RUNPATH (the build tree's keystow has
    // the directory of the library it was built with), the loader's cache,
    // then its default directories. Every symbol is bound now, so that a library
    // that cannot serve a call is refused here, before anything is sent.
    void* const library = dlopen(client_library_name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error = dlerror();
        report_unusable_library(error ? error : "the dynamic loader gave no reason");
        return false;
    }
    vexo_client_calls calls = {};
    std::string why;
    if (!bind_call(library, "VexoPortOpenEx", calls.VexoPortOpenEx, why) ||
        !bind_call(library, "VexoGetLocalAddressEx", calls.VexoGetLocalAddressEx, why) ||
        !bind_call(library, "VexoSyncWriteReqEx", calls.VexoSyncWriteReqEx, why) ||
        !bind_call(library, "VexoPortCloseEx", calls.VexoPortCloseEx, why)) {
        report_unusable_library(why.c_str());
        return false;
    }
    g_vexo_client = calls;
    loaded = true;
    return true;
}
