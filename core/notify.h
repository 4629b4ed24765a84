// Reports to the service manager that started the daemon: ready when the tunnel is up,
// a status line for every state the management console reports, reloading on SIGHUP
// and stopping on exit. Every call is a no-op unless the manager gave a notify socket.
#pragma once

#include <cstdint>
#include <string>

namespace kelmar {

// Takes the notify socket from the environment; call once at start-up, before any child
// process or copy of the program is started.
void notify_init();
// "READY=1": the initialization sequence has completed.
void notify_ready();
// "STATUS=NAME[,detail[,local[,remote]]]", the state line without its time.
void notify_state(const char* name, const char* detail, std::uint32_t local, std::uint32_t remote);
// In server mode the states of the clients' connections (WAIT, AUTH, GET_CONFIG,
// RESOLVE, TCP_CONNECT) are not the server's own and are not reported, as on the
// management console.
void notify_set_server_mode(bool on);
// "RELOADING=1": a SIGHUP re-reads the configuration.
void notify_reloading();
// "STOPPING=1", once.
void notify_stopping();
// The status text notify_state sends (also for tests).
std::string notify_state_text(const char* name, const char* detail, std::uint32_t local,
                              std::uint32_t remote);

}  // namespace kelmar
