// The server's side of the management console: the hooks it lends to the console
// (status, kill, client-kill, client-auth, client-pf, counts, peer information) and
// the client events it reports there (connect, established, address, disconnect,
// per-client byte counts).
#pragma once

#include "config/options.h"

namespace kelmar {

struct server_context;
struct client_instance;
struct packet_addr;
struct tunnel_context;
struct env_set;

// Installs the server's hooks on the console (when there is one); removed at the end.
void multi_mgmt_install(server_context* s);
void multi_mgmt_uninstall(server_context* s);

// A new client's TLS state reports to the console (its key wants the console's decision).
void multi_mgmt_attach(client_instance* ci);
// The client-connect sequence's step with the console's option lines (from client-auth);
// false when a line could not be applied. *found collects the option classes.
bool multi_mgmt_apply_auth_config(client_instance* ci, option_class* found, env_set* es);
void multi_mgmt_established(client_instance* ci);
void multi_mgmt_disconnect(client_instance* ci);
void multi_mgmt_address(client_instance* ci, const packet_addr& a, bool primary);
// Once a second: each client's byte counts on its own schedule.
void multi_mgmt_per_second(server_context* s);
// A child context's key wants the console's decision (kid: the key's management id).
void multi_mgmt_client_connect(tunnel_context* child, unsigned kid, bool reauth, const env_set* es);

}  // namespace kelmar
