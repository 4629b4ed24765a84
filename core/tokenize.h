// The option-line tokenizer that configuration files, pushed options, script command
// lines and console commands share: white space separates tokens; double quotes group
// (with backslash escapes for a backslash, a quote or white space), single quotes group
// literally; "#" or ";" at the start makes a comment line.
#pragma once

#include "core/buffer.h"
#include "core/error.h"

namespace kelmar {

inline constexpr int OPT_MAX_PARMS = 16;           // name and 15 parameters
inline constexpr int OPT_PARM_SIZE = 256;          // characters of one token

// Tokenizes one line into p (n slots, nulls after the last token), tokens allocated
// from a. Returns the token count; 0 for an empty line, a comment or an error (logged
// at msglevel with the source name and line number).
int split_option_line(const char* line, const char* p[], int n, const char* file, int line_num,
                      msg_flags msglevel, arena* a);

}  // namespace kelmar
