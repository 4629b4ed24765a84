// The server's script and plugin hooks around a client: the client-connect steps (plugin
// with an options file, plugin with a return list, --client-connect script), the
// client-disconnect step and the learn-address hooks.
#pragma once

#include "config/options.h"
#include "server/mroute.h"
#include "server/pf.h"

namespace kelmar {

struct server_context;
struct client_instance;

// Client-connect steps 4 to 6. Options that a hook supplies are read into the client's
// option set (classes collected in *found) and reselect (address selection and the pool
// variables) runs after each; every hook that succeeded adds to *succeeded. A failure
// sets *failed; the script runs only while nothing failed.
void multi_client_connect_hooks(server_context* s, client_instance* ci, option_class* found, int* succeeded,
                                bool* failed, void (*reselect)(server_context*, client_instance*));
// The enable-packet-filter hook of the client's plugins, filled into *storage; null when
// no plugin handles it.
const pf_plugin_hook* multi_pf_plugin_hook(client_instance* ci, pf_plugin_hook* storage);
// The client-disconnect step (trusted address, byte counts and duration in the
// environment, plugin, --client-disconnect script), for a client whose connect sequence
// succeeded or partly failed.
void multi_client_disconnect_hooks(server_context* s, client_instance* ci);
// The learn-address hooks: op "add", "update" or "delete", the address and, with an
// instance, its common name. False when a plugin or the script failed.
bool multi_learn_address_hooks(server_context* s, client_instance* ci, const char* op, const packet_addr& a);

}  // namespace kelmar
