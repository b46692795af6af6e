/* A client of the Vexo client library as provisioning tools are built, for
 * the checks of what `vexo-sim exec` answers and refuses: it opens a port,
 * asks for the local address, writes one value and closes the port, and
 * exits with status 0 when all four calls succeeded, 1 otherwise.
 *
 * Built as
 *   (nothing)              a program that calls the library it is linked
 *                          against (or, linked statically with the
 *                          stand-in, carries);
 *   -DCLIENT_LIBRARY       a library that wraps the four calls into
 *                          client_import(), linked against the client
 *                          library, for a program or dlopen to use;
 *   -DCLIENT_USES_LIBRARY  a program that calls client_import() of that
 *                          library;
 *   -DCLIENT_DLOPEN        a program run as `client LIBRARY [deep]`, which
 *                          dlopens LIBRARY (with RTLD_DEEPBIND for "deep")
 *                          and calls its client_import(), or else the four
 *                          calls it defines. */
#define _GNU_SOURCE

#include "vexo_client.h"

#include <string.h>

#ifdef CLIENT_DLOPEN
#include <dlfcn.h>
#include <stdio.h>

static vexo_i32 (*open_port)(void);
static vexo_i32 (*local_address)(vexo_i32, ZelmAddr*);
static vexo_i32 (*write_request)(vexo_i32, ZelmAddr*, vexo_ui32, vexo_ui32, vexo_ui32, void*);
static vexo_i32 (*close_port)(vexo_i32);
#else
#define open_port VexoPortOpenEx
#define local_address VexoGetLocalAddressEx
#define write_request VexoSyncWriteReqEx
#define close_port VexoPortCloseEx
#endif

#ifdef CLIENT_USES_LIBRARY
int client_import(void);
#else
#ifdef CLIENT_LIBRARY
__attribute__((visibility("default")))
#else
static
#endif
int client_import(void)
{
    /* One binary value: key, name and type 3, then the data. */
    static char record[] = "SOFTWARE\\Dry\0Run\0\3\0\0\0abc";
    const vexo_i32 port = open_port();
    if (!port)
        return 1;
    ZelmAddr addr;
    memset(&addr, 0, sizeof addr);
    int failed = local_address(port, &addr) != 0;
    addr.port = SYSTEMSERVICE_REG_PORT;
    failed = write_request(port, &addr, SYSTEMSERVICE_REG_HKEYLOCALMACHINE, SYSTEMSERVICE_REG_INDEX_OFFSET,
                           sizeof record - 1, record) != 0 ||
             failed;
    return close_port(port) != 0 || failed;
}
#endif

#ifndef CLIENT_LIBRARY
int main(int argc, char** argv)
{
#ifdef CLIENT_DLOPEN
    if (argc < 2)
        return 2;
    const int deep = argc > 2 && strcmp(argv[2], "deep") == 0;
    void* library = dlopen(argv[1], RTLD_NOW | (deep ? RTLD_DEEPBIND : 0));
    if (!library) {
        fprintf(stderr, "client: %s\n", dlerror());
        return 1;
    }
    int (*wrapped)(void) = (int (*)(void))dlsym(library, "client_import");
    if (wrapped)
        return wrapped();
    *(void**)&open_port = dlsym(library, "VexoPortOpenEx");
    *(void**)&local_address = dlsym(library, "VexoGetLocalAddressEx");
    *(void**)&write_request = dlsym(library, "VexoSyncWriteReqEx");
    *(void**)&close_port = dlsym(library, "VexoPortCloseEx");
    if (!open_port || !local_address || !write_request || !close_port) {
        fprintf(stderr, "client: %s lacks a call of the client library\n", argv[1]);
        return 1;
    }
#else
    (void)argc;
    (void)argv;
#endif
    return client_import();
}
#endif
