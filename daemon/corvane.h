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
// The link socket inherited from a service launcher (--inetd): a duplicate of standard
// input taken once, when the option is first seen; -1 without --inetd.
int inetd_socket();

// What program_exit runs first: the instance set-up installs the adapter close here.
void program_exit_set_hook(void (*fn)());

}  // namespace kelmar
