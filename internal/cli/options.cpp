#include "internal/cli/options.hpp"

#include <optional>

#include "internal/base/format.hpp"

namespace corvane::cli {
namespace {

using Kind = ParseResult::Kind;

// The truth values an attached -once value may take.
std::optional<bool> parseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

ParseResult fail(std::string line) {
  ParseResult r;
  r.kind = Kind::kError;
  r.error = std::move(line);
  return r;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  Options& opts = result.options;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    ++i;
    if (arg.size() == 2 && dashes == 2) break;  // "--", consumed
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "once" || name == "version") {
      bool& flag = name == "once" ? opts.once : opts.version;
      if (!value) {
        flag = true;
      } else if (auto b = parseBool(*value)) {
        flag = *b;
      } else {
        return fail("invalid boolean value " + Quote(*value) + " for -" +
                    std::string(name) + ": parse error");
      }
    } else if (name == "config") {
      if (!value) {
        if (i == args.size()) return fail("flag needs an argument: -config");
        value = args[i++];
      }
      opts.config = std::string(*value);
    } else if (name == "h" || name == "help") {
      result.kind = Kind::kHelp;
      return result;
    } else {
      return fail("flag provided but not defined: -" + std::string(name));
    }
  }
  return result;
}

std::string Usage(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out +=
      ":\n"
      "  -config string\n"
      "    \tPath to YAML config file (required)\n"
      "  -once\n"
      "    \tRun a single poll iteration and exit\n"
      "  -version\n"
      "    \tPrint the version and build id and exit\n";
  return out;
}

std::string VersionText(std::string_view version, std::string_view build_id) {
  std::string out = "corvane ";
  out += version;
  out += " (build id ";
  out += build_id.empty() ? "unknown" : build_id;
  out += ")\n";
  return out;
}

}  // namespace corvane::cli
