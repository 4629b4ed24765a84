// The configuration check: the daemon's own parser, post-processing and option checks
// run on configuration files, without opening an adapter, a socket or a key store.
#pragma once

#include <string>
#include <vector>

#include "config/options.h"

namespace kelmar {

// The parse stage of one file's check: the file read as `config FILE` would read it, at
// the non-fatal option level, so every line's mistake is reported and parsing goes on.
void config_check_parse(const std::string& file, option_set* o, env_set* es);

// Checks each file as `kelmar --cd DIR --config FILE` would read it (DIR: cd, else the
// file's own directory), then the start-up conditions of check_start.h, every file in a
// child process of its own so that one file's usage error does not end the others.
// Prints the daemon's messages with their file and line and one verdict line per file;
// returns 0 when every file passed, else 1.
int config_check(const std::vector<std::string>& files, const std::string& cd = "");

}  // namespace kelmar
