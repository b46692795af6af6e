// Declarations of the Morvane Vexo client library (libMoVexoDll.so): the
// address types and the four calls keystow makes into it.
#ifndef KEYSTOW_VEXO_CLIENT_H
#define KEYSTOW_VEXO_CLIENT_H

#include <stddef.h>
#include <stdint.h>

typedef int32_t vexo_i32;
typedef uint32_t vexo_ui32;
typedef uint16_t vexo_ui16;
typedef uint8_t vexo_ui8;

// The net id of one Morvane system.
typedef struct ZelmNetId {
    vexo_ui8 b[6];
} ZelmNetId;

// The address of one service of one system: its net id, then its port.
typedef struct ZelmAddr {
    ZelmNetId netId;
    vexo_ui16 port;
} ZelmAddr;

#ifdef __cplusplus
static_assert(sizeof(ZelmNetId) == 6, "ZelmNetId is 6 bytes");
static_assert(sizeof(ZelmAddr) == 8, "ZelmAddr is 8 bytes");
static_assert(offsetof(ZelmAddr, port) == 6, "ZelmAddr::port sits at byte 6");
#else
_Static_assert(sizeof(ZelmNetId) == 6, "ZelmNetId is 6 bytes");
_Static_assert(sizeof(ZelmAddr) == 8, "ZelmAddr is 8 bytes");
_Static_assert(offsetof(ZelmAddr, port) == 6, "ZelmAddr::port sits at byte 6");
#endif

// The registry service of every Morvane system: its port, and the index
// group and offset of a write of one value under HKEY_LOCAL_MACHINE.
#define SYSTEMSERVICE_REG_PORT 10000
#define SYSTEMSERVICE_REG_HKEYLOCALMACHINE 200
#define SYSTEMSERVICE_REG_INDEX_OFFSET 0

#ifdef __cplusplus
extern "C" {
#endif

// Opens a communication port. Returns its handle, or 0 when none could be opened.
vexo_i32 VexoPortOpenEx(void);

// Fills pAddr->netId with the local system's net id. Returns 0 or an error code.
vexo_i32 VexoGetLocalAddressEx(vexo_i32 port, ZelmAddr* pAddr);

// Sends one write request and waits for its result. Returns 0 or an error code.
vexo_i32 VexoSyncWriteReqEx(vexo_i32 port, ZelmAddr* pAddr, vexo_ui32 indexGroup,
                            vexo_ui32 indexOffset, vexo_ui32 length, void* pData);

// Closes a port opened by VexoPortOpenEx.
vexo_i32 VexoPortCloseEx(vexo_i32 port);

#ifdef __cplusplus
}
#endif

#endif
