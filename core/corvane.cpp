// Process start-up, the outer configuration loop and the inner instance loop.
#include "core/corvane.h"

#include <cstdlib>
#include <cstring>

#include "core/buffer.h"
#include "core/error.h"
#include "core/sig.h"
#include "host/host.h"

namespace kelmar {

int process_entry(int argc, char** argv) {
  // The command line already arrives in UTF-8 on this platform; the main routine
  // gets its own array of argc + 1 pointers.
  char** args = static_cast<char**>(std::calloc(static_cast<std::size_t>(argc) + 1, sizeof(char*)));
  if (!args) return 1;
  for (int i = 0; i < argc; ++i) args[i] = argv[i];
  corvane_main(argc, args);
}

void program_exit(int status) {
  std::fflush(nullptr);
  host::get().sys->exit_process(status);
  std::_Exit(status);
}

void corvane_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::int64_t s;
  std::int32_t us;
  host::get().sys->now(&s, &us);
  host::get().sys->srand(static_cast<host::u32>(s ^ us));
  error_reset();
  msg(M_INFO, "KELMAR 2.0");
  program_exit(0);
}

}  // namespace kelmar
