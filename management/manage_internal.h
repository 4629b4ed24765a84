// Shared between the console's I/O side (manage.cpp) and its command table
// (manage_cmd.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "management/manage.h"

namespace kelmar {

// Parts of a formatted history or notification line.
inline constexpr unsigned LOG_PRINT_LOG_PREFIX = 0x1, LOG_PRINT_ECHO_PREFIX = 0x2,
                          LOG_PRINT_STATE_PREFIX = 0x4, LOG_PRINT_INT_DATE = 0x8,
                          LOG_PRINT_MSG_FLAGS = 0x10, LOG_PRINT_STATE = 0x20,
                          LOG_PRINT_LOCAL_IP = 0x40, LOG_PRINT_REMOTE_IP = 0x80,
                          LOG_PRINT_CRLF = 0x100, LOG_PRINT_FATAL_PREFIX = 0x200;

// Message flags of the console's own replies sent through the log.
inline constexpr msg_flags MGMT_REPLY_FLAGS = 0x24800;

std::string mgmt_format_entry(const mgmt_entry& e, unsigned parts);
void mgmt_queue_raw(management* m, std::string text);
void mgmt_send_welcome(management* m);
bool mgmt_wait_client(management* m, const char* why);
void mgmt_forget_passwords();
bool mgmt_password_matches(const management* m, const char* given);
int mgmt_backoff_seconds(int failures);

}  // namespace kelmar
