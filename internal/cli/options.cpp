/*
 * Turns the argument list into a ParseResult in one left-to-right pass, and builds the usage and
 * version texts. Each turn of the loop splits one argument into a name and an optional attached
 * value, has parseBool or parseCheck judge the value where needed, and writes into the Options
 * held by the result. The first bad argument ends the pass through fail. The rules on combinations
 * are checked once the loop is done, on the final values, so a later occurrence can still undo an
 * earlier one.
 */
#include "internal/cli/options.hpp"

#include <optional>

#include "internal/base/format.hpp"

namespace corvane::cli {
namespace {

using Kind = ParseResult::Kind;

// The truth values an attached -once value may take.
std::optional<bool> parseBool(std::string_view s) {
  // Spellings are compared exactly, so "tRUE" or "yes" matches neither list. The empty value of
  // "-once=" matches neither as well, and the caller reports it.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Starts from a fresh result, so the options parsed before the error are not handed to the caller.
ParseResult fail(std::string line) {
  ParseResult r;
  r.kind = Kind::kError;
  r.error = std::move(line);
  return r;
}

std::string invalidValue(std::string_view value, std::string_view name) {
  return "invalid boolean value " + Quote(value) + " for -" +
         std::string(name) + ": parse error";
}

// -check, -check=online, or -check with a truth value.
std::optional<Check> parseCheck(std::optional<std::string_view> value) {
  // A true value means the same as the bare option, and a false one gives kOff: "-check=online
  // -check=false" ends with no check asked for.
  if (!value) return Check::kOffline;
  if (*value == "online") return Check::kOnline;
  if (auto b = parseBool(*value)) return *b ? Check::kOffline : Check::kOff;
  return std::nullopt;
}

// The commands end the process with an answer of their own, so only one
// may be asked for, and the options that shape an answer need one.
std::string badCombination(const Options& o) {
  // A null slot is a command not asked for. The order here, not that of the arguments, fixes the
  // message: "-once -check=online" is reported as "-check and -once".
  const char* modes[] = {
      o.check != Check::kOff ? "check" : nullptr, o.plan ? "plan" : nullptr,
      o.status ? "status" : nullptr, o.once ? "once" : nullptr};
  const char* first = nullptr;
  for (const char* m : modes) {
    if (m == nullptr) continue;
    if (first != nullptr) {
      return std::string("flags -") + first + " and -" + m +
             " cannot be combined";
    }
    first = m;
  }
  // Judged on final values: "-once=false -entry a" is refused because once is false by then.
  // -check does not count, as it takes no entries.
  if (!o.entries.empty() && !o.status && !o.plan && !o.once) {
    return "flag -entry needs -once, -plan or -status";
  }
  if (o.force && !o.once) return "flag -force needs -once";
  if (o.json && !o.status && !o.plan && o.check == Check::kOff) {
    return "flag -json needs -check, -plan or -status";
  }
  // An empty text means no objection; ParseOptions turns any other into an error.
  return "";
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  Options& opts = result.options;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The size test comes first: it stops at "" and "-", and it guarantees that arg[1] exists on
    // the next line.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    // From here i is the argument after this option, which -config and -entry may take as their
    // value.
    ++i;
    if (arg.size() == 2 && dashes == 2) break;  // "--", consumed
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      // Only the first "=" splits, so "--config=a=b" gives the value "a=b". The value must be
      // taken before name is cut down to the part in front of it.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "once" || name == "version" || name == "status" ||
        name == "json" || name == "plan" || name == "force") {
      // json is the fallback arm: a name added to the condition above without an arm here would
      // set json.
      bool& flag = name == "once"      ? opts.once
                   : name == "version" ? opts.version
                   : name == "status"  ? opts.status
                   : name == "plan"    ? opts.plan
                   : name == "force"   ? opts.force
                                       : opts.json;
      if (!value) {
        flag = true;
      } else if (auto b = parseBool(*value)) {
        flag = *b;
      } else {
        return fail(invalidValue(*value, name));
      }
    } else if (name == "check") {
      auto check = parseCheck(value);
      if (!check) {
        // Reading the value is valid here because parseCheck refuses only a value that is present.
        return fail("invalid value " + Quote(*value) +
                    " for -check: want true, false or online");
      }
      opts.check = *check;
    } else if (name == "config" || name == "entry") {
      if (!value) {
        if (i == args.size()) {
          return fail("flag needs an argument: -" + std::string(name));
        }
        // Taken even if it starts with a dash, and stepped over so that it is not parsed as an
        // option too.
        value = args[i++];
      }
      if (name == "config") {
        opts.config = std::string(*value);
      } else {
        opts.entries.emplace_back(*value);
      }
    } else if (name == "h" || name == "help") {
      result.kind = Kind::kHelp;
      // Returns at once, so later arguments and the combination rules are not looked at; an error
      // further left has already won.
      return result;
    } else {
      return fail("flag provided but not defined: -" + std::string(name));
    }
  }
  if (std::string bad = badCombination(opts); !bad.empty()) return fail(bad);
  return result;
}

std::string Usage(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out +=
      ":\n"
      "  -check\n"
      "    \tCheck the configuration and what it names, change nothing and "
      "exit (-check=online also asks the service)\n"
      "  -config string\n"
      "    \tPath to YAML config file (required)\n"
      "  -entry string\n"
      "    \tLimit -once, -plan and -status to the entry of this name "
      "(repeatable)\n"
      "  -force\n"
      "    \tWith -once, deploy as if no serial were recorded and act on the "
      "units\n"
      "  -json\n"
      "    \tWrite the answer of -check, -plan or -status as JSON lines\n"
      "  -once\n"
      "    \tRun a single poll iteration and exit\n"
      "  -plan\n"
      "    \tShow what one cycle would do, do none of it, and exit\n"
      "  -status\n"
      "    \tShow what is deployed and whether it is healthy, and exit\n"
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
