// The one data symbol that libMoVexoDll.so exports besides the four calls.
// A client of the simulator that needs it cannot start against any other
// library of that name: the loader binds a data symbol at start-up, and
// stops with status 127 when no library defines it.
#ifndef KEYSTOW_VEXO_SIM_MARK_H
#define KEYSTOW_VEXO_SIM_MARK_H

#ifdef __cplusplus
extern "C" {
#endif

// "vexo-sim", with its terminating zero.
__attribute__((visibility("default"))) extern const char vexo_sim_library_mark[9];

#ifdef __cplusplus
}
#endif

#endif
