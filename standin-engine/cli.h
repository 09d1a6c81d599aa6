// Command-line parsing: the command words, the global flags and the flags of each command.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tdlsim {

struct Args {
  std::string command;  // "download", "chat export", "chat ls", "login", "logout"
  std::string ns;
  std::string proxy;
  std::string reconnectTimeout;
  bool debug = false;
  // Command flags in command-line order: canonical name and value ("true"/"false" for booleans).
  std::vector<std::pair<std::string, std::string>> flags;

  bool has(const std::string& name) const;                                      // a flag given at least once
  std::string get(const std::string& name, const std::string& def = "") const;  // last value
  std::vector<std::string> all(const std::string& name) const;
  bool flag(const std::string& name) const;  // boolean flag set to true
};

// Throws Failure for unknown commands or flags and missing values. The namespace comes from -n,
// else TDL_NS, else "default".
Args parseArgs(const std::vector<std::string>& argv);

// Namespace from the command line without validating anything else (for records made before parsing).
std::string namespaceOf(const std::vector<std::string>& argv);

}  // namespace tdlsim
