// The checks that vexo-sim exec makes of the program it runs and of the
// user's own preloads: what the dynamic loader would do with them, read
// from their ELF headers, so that no program is run that the preloaded
// simulator cannot answer.
#ifndef KEYSTOW_VEXO_SIM_EXEC_TARGET_H
#define KEYSTOW_VEXO_SIM_EXEC_TARGET_H

#include <string>

// Whether the program file, when it is an ELF file, gets the simulator
// library (an ELF file too) from the loader in place of any client library:
// it is dynamically linked, of the library's class, byte order and machine,
// and needs the client library only by a name that the library's soname
// answers. A file that is not ELF (a script) passes. Otherwise says why on
// standard error and returns false.
bool target_takes_simulator(const std::string& program, const std::string& library);

// Whether the entries of LD_PRELOAD (preload, null when unset) leave out
// every client library other than the simulator library itself: the loader
// would load such a one beside the simulator, and run its constructors.
// Otherwise says which on standard error and returns false.
bool preload_leaves_out_clients(const char* preload, const std::string& library);

#endif
