// Compiled into each build of the simulator, with VEXO_SIM_SHARED_LIBRARY
// defined for libMoVexoDll.so only.
#include "vexo_sim_kind.h"

#ifdef VEXO_SIM_SHARED_LIBRARY
const bool vexo_sim_shared_library = true;
#else
const bool vexo_sim_shared_library = false;
#endif
