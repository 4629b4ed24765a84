// The TCP server loop's state and its action machine. Each accepted client socket stays
// registered in one event set with the flags it wants (reading, or writing while packets
// wait in its deferred queue); a ready socket, the adapter or the listener starts an
// action, and the post-step chooses the next one until nothing of the client waits.
#pragma once

#include <vector>

#include "core/event.h"

namespace kelmar {

struct server_context;
struct client_instance;

enum tcp_action_code : int {
  TA_UNDEF = 0,
  TA_SOCKET_READ = 1,
  TA_SOCKET_READ_RESIDUAL = 2,
  TA_SOCKET_WRITE = 3,
  TA_SOCKET_WRITE_READY = 4,
  TA_SOCKET_WRITE_DEFERRED = 5,
  TA_TUN_READ = 6,
  TA_TUN_WRITE = 7,
  TA_INITIAL = 8,
  TA_TIMEOUT = 9,
  TA_TUN_WRITE_TIMEOUT = 10,
};

// Event arguments of the fixed entries; any other argument is a client_instance.
inline constexpr std::uintptr_t TCP_ARG_LISTEN = 1, TCP_ARG_ADAPTER = 2, TCP_ARG_SIGNAL = 3,
                                 TCP_ARG_MANAGEMENT = 4;

struct tcp_state {
  wait_set* es = nullptr;                // persistent registrations
  int maxevents = 0;
  std::vector<wait_event_out> results;
  int n_results = 0;                     // of the last wait; 0 discards the rest of a batch
  unsigned adapter_rwflags = 0;          // as registered
  unsigned listen_rwflags = 0;
  host::Handle management;               // the console's registered event
  wait_set* scratch = nullptr;           // where the console states what it wants
};

// The action's name for diagnostics ("?" outside the table).
const char* tcp_action_name(int action);

// Creates the event set for max_clients + 4 entries; *max_clients follows what the set
// can take (at least 1, never more than asked).
void tcp_server_init(tcp_state* t, int* max_clients);
void tcp_server_free(tcp_state* t);

// The quick wait's flags for an action (fatal for an action it does not handle), and
// the action that follows from the event status it obtained. A wait for a link write
// that also saw the adapter readable sets *adapter_input.
unsigned tcp_wait_flags(int action);
int tcp_wait_outcome(int action, unsigned status, bool* adapter_input);

// The post-step's choice from what the current instance (or the top context) has
// waiting: TA_UNDEF means "register the socket, nothing more to do"; -1 is a state
// that cannot arise.
int tcp_post_decide(bool have_instance, bool residual_complete, bool to_adapter, bool to_link);

// One action and those that follow from it (poll: look before acting).
void tcp_action(server_context* s, client_instance* ci, int action, bool poll);

}  // namespace kelmar
