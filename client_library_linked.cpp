// The test programs' binding of the four client calls: the simulator linked
// into the program answers them, so that no test, fuzz or benchmark program
// looks up or loads a client library.
#include "client_library.h"

vexo_client_calls g_vexo_client = {VexoPortOpenEx, VexoGetLocalAddressEx, VexoSyncWriteReqEx,
                                   VexoPortCloseEx};

bool load_client_library()
{
    return true;
}
