// Which build of the simulator a program carries. Its objects are compiled
// once for libMoVexoDll.so and for the static simulator of the test
// programs; vexo_sim_kind.cpp, compiled into each of them on its own, tells
// them apart.
#ifndef KEYSTOW_VEXO_SIM_KIND_H
#define KEYSTOW_VEXO_SIM_KIND_H

// True in libMoVexoDll.so, false in the static simulator. Not exported.
__attribute__((visibility("hidden"))) extern const bool vexo_sim_shared_library;

#endif
