// The server's client-list report in its three versions, written through a status
// output (core/status.h): the periodic status file, SIGUSR2 into the log and the
// management console's "status" command.
#pragma once

#include "core/status.h"

namespace kelmar {

struct server_context;

// Rewinds, writes the report in version 1, 2 or 3 (anything else: the error line) and
// finishes it.
void print_client_list(server_context* s, status_sink* out, int version);

}  // namespace kelmar
