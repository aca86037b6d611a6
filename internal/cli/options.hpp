// The command line of corvane. Where the state file lives is the run
// module's choice (run/state_path.hpp).
//
// ParseOptions is a pure function of the argument list: it prints nothing and
// never exits, so that main decides what goes to standard error and with
// which status the process ends, and tests can drive every path directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// What -check looks at: nothing (the agent runs), the configuration and
// what it names on this host, or that and the certificate service too.
enum class Check { kOff, kOffline, kOnline };

struct Options {
  std::string config;    // -config: path of the YAML file; empty when not given
  bool once = false;     // -once: run one poll cycle and exit
  bool version = false;  // -version: print VersionText and exit 0
  // The operator's commands, each of which ends the process once it has
  // answered: -check[=online], -plan and -status, the entries -once, -plan
  // and -status are limited to (-entry, repeatable, in the order given), and
  // -json for their output as one JSON object per line.
  Check check = Check::kOff;
  bool force = false;  // -force: with -once, deploy as if nothing were recorded
  bool plan = false;
  bool status = false;
  std::vector<std::string> entries;
  bool json = false;
};

struct ParseResult {
  enum class Kind {
    kRun,    // `options` holds what was given
    kHelp,   // -h or -help: print Usage, exit 0
    kError,  // `error` is the line to print before Usage, exit 2
  };
  Kind kind = Kind::kRun;
  Options options;
  std::string error;  // without the newline
};

// Parses `args` (the arguments after the program name). Options take one or
// two dashes; -config takes its value after "=" or as the next argument;
// -entry likewise, and each occurrence adds a name; -once, -version, -plan,
// -status, -force and -json may carry an attached truth value (-once=false);
// -check may carry one too, or "online". The last occurrence of any other
// option wins. Parsing stops at the first argument that is not an option ("-"
// and "" count as such) and ignores it and everything after it;
// "--" stops parsing and is consumed. The first problem found is the result;
// after the arguments, a combination that makes no sense is one too: -check,
// -plan, -status and -once exclude one another, -entry needs -once, -plan
// or -status, -force needs -once, -json needs -check, -plan or -status.
ParseResult ParseOptions(const std::vector<std::string>& args);

// The usage summary for the program path `program` as invoked, several lines,
// each ending in a newline.
std::string Usage(std::string_view program);

// What -version prints: "corvane VERSION (build id BUILD_ID)" and a
// newline; "build id unknown" when `build_id` is empty.
std::string VersionText(std::string_view version, std::string_view build_id);

}  // namespace corvane::cli
