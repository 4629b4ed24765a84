// The program's spine: process entry, the configuration and instance loops, and the
// point-to-point tunnel lifetime.
#pragma once

namespace kelmar {

// Converts the command line, runs the main routine; returns only when the argument
// array cannot be built.
int process_entry(int argc, char** argv);
[[noreturn]] void corvane_main(int argc, char** argv);
// Closes what must be closed (the adapter of the instance that last opened it, through
// the hook, the console, the sockets) and ends the process with status.
[[noreturn]] void program_exit(int status);

}  // namespace kelmar
