// The start-up conditions the option checks leave to the instance set-up: the host root
// and its adapters, the credentials (key against certificate, certificate against CA,
// validity dates). The configuration check runs them once the options are complete.
#pragma once

#include <map>
#include <string>

#include "config/options.h"

namespace kelmar {

// Where an option was last given: file and line, found by reading the configuration
// file (and the files its `config` lines include) as the option reader splits them.
struct check_position {
  std::string file;
  int line = 0;
};
std::map<std::string, check_position> check_option_lines(const std::string& file);

// One finding: the option it concerns (without "--"), error or warning, the text.
using check_report = void (*)(const char* option, bool error, const std::string& text);

// Each condition that would end the start (error) or needs attention soon (a certificate
// that expires within 30 days: warning). The host root is the daemon's: SystemRoot, else
// the default root.
void check_start_conditions(const option_set& o, check_report report);

}  // namespace kelmar
