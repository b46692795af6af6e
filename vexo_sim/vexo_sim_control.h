// Control of the simulator for in-process harnesses that run many keystow runs
// in one process. Only the static build of the simulator made for them
// (MoVexoDll_control) has it; libMoVexoDll.so exports the four client calls
// and its mark (vexo_sim_mark.h) alone.
#ifndef KEYSTOW_VEXO_SIM_CONTROL_H
#define KEYSTOW_VEXO_SIM_CONTROL_H

#ifdef __cplusplus
extern "C" {
#endif

// Forgets every open port and call count, and reads the environment again on
// the next call, as a new process would.
void vexo_sim_reload(void);

#ifdef __cplusplus
}
#endif

#endif
