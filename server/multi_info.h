// The server's facts for the console's "info" command.
#pragma once

namespace kelmar {

// The console hook: the server's own facts, then "client ADDR NAME VALUE" lines per client.
void multi_info_hook(void* arg, void (*emit)(void* out, const char* line), void* out);

}  // namespace kelmar
