/* Stands in, for no_client_library.sh, for a client library that keystow
 * cannot use: three of the four calls and no VexoSyncWriteReqEx, so that it
 * can send nothing anywhere. It says on standard error when it is loaded, so
 * that a run shows whether anything loaded it. */
#include <unistd.h>

#include <vexo_client.h>

__attribute__((constructor)) static void say_loaded(void)
{
    static const char line[] = "incomplete client library loaded\n";
    const ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
    (void)written;
}

vexo_i32 VexoPortOpenEx(void)
{
    return 0;
}

vexo_i32 VexoGetLocalAddressEx(vexo_i32 port, ZelmAddr* pAddr)
{
    (void)port;
    (void)pAddr;
    return 1;
}

vexo_i32 VexoPortCloseEx(vexo_i32 port)
{
    (void)port;
    return 0;
}
