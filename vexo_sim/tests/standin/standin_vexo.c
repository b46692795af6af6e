/* A stand-in for the real Vexo client library: the four calls succeed and
 * each appends one line naming itself to the record file STANDIN_RECORD
 * (a path fixed at compile time, so no environment can move it). A build
 * configured with this file as its real library shows, through that record,
 * whether anything ever called the real library.
 *
 * Built with STANDIN_OPEN_AT_LOAD, it also opens that file for writing in a
 * constructor, as a vendor library may open its log while it loads, and
 * keeps it open: whatever the program writes to the descriptor it got lands
 * in the file. */
#define _POSIX_C_SOURCE 200809L

#include "vexo_client.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifndef STANDIN_RECORD
#error "compile with -DSTANDIN_RECORD=\"/path/of/the/record\""
#endif

#define STANDIN_EXPORT __attribute__((visibility("default")))

#ifdef STANDIN_OPEN_AT_LOAD
static int g_log = -1;

__attribute__((constructor)) static void open_log(void)
{
    g_log = open(STANDIN_OPEN_AT_LOAD, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}
#endif

static void record(const char* call, vexo_ui32 length)
{
    char line[64];
    int n = snprintf(line, sizeof line, "%s %u\n", call, (unsigned)length);
    if (n < 0 || (size_t)n >= sizeof line)
        return;
    int fd = open(STANDIN_RECORD, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, (size_t)n);
    (void)written;
    close(fd);
}

STANDIN_EXPORT vexo_i32 VexoPortOpenEx(void)
{
    record("VexoPortOpenEx", 0);
    return 1;
}

STANDIN_EXPORT vexo_i32 VexoGetLocalAddressEx(vexo_i32 port, ZelmAddr* pAddr)
{
    (void)port;
    record("VexoGetLocalAddressEx", 0);
    static const vexo_ui8 local[6] = {10, 0, 0, 1, 1, 1};
    memcpy(pAddr->netId.b, local, sizeof local);
    return 0;
}

STANDIN_EXPORT vexo_i32 VexoSyncWriteReqEx(vexo_i32 port, ZelmAddr* pAddr, vexo_ui32 indexGroup,
                                           vexo_ui32 indexOffset, vexo_ui32 length, void* pData)
{
    (void)port;
    (void)pAddr;
    (void)indexGroup;
    (void)indexOffset;
    (void)pData;
    record("VexoSyncWriteReqEx", length);
    return 0;
}

STANDIN_EXPORT vexo_i32 VexoPortCloseEx(vexo_i32 port)
{
    (void)port;
    record("VexoPortCloseEx", 0);
    return 0;
}
