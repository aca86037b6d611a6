/*
 * Runs ParseOptions over two tables of argument lists and compares the Usage text as a whole. The
 * first table covers syntax, value forms, help and the errors of single options; the second covers
 * the operator's commands and which options may go together. Each row becomes one call, and its
 * arguments are put in a trace so that a failure names the row. Rows are filled by position, so
 * the order of the members of each Case matters to every row below it.
 */
#include "internal/cli/options.hpp"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

using Kind = ParseResult::Kind;

// Exercises the rules of the loop: one or two dashes, attached and separate values, repeats, where
// parsing stops, and which of two problems is reported. In "-bogus -h" the unknown option comes
// first and gives an error, while in "--help -bogus" help returns before the unknown one is
// reached.
TEST(ParseOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    // This and once are compared for kRun rows only; in help and error rows they merely fill the
    // position.
    std::string config;
    bool once;
    std::string error;
    // Last and with a default, so that only the rows about -version need to give it. A new member
    // belongs after it, or the positions in the existing rows shift.
    bool version = false;
  } cases[] = {
      {{}, Kind::kRun, "", false, ""},
      {{"-config=/a.yaml"}, Kind::kRun, "/a.yaml", false, ""},
      {{"--config", "/a.yaml"}, Kind::kRun, "/a.yaml", false, ""},
      {{"-config", "/a.yaml"}, Kind::kRun, "/a.yaml", false, ""},
      {{"--config=a=b"}, Kind::kRun, "a=b", false, ""},
      {{"-config="}, Kind::kRun, "", false, ""},
      // The next argument is the value whatever it looks like.
      {{"-config", "-once"}, Kind::kRun, "-once", false, ""},
      {{"-config", "a", "-config", "b"}, Kind::kRun, "b", false, ""},
      {{"-once"}, Kind::kRun, "", true, ""},
      {{"--once", "-once=false"}, Kind::kRun, "", false, ""},
      {{"-once=F", "-once=1"}, Kind::kRun, "", true, ""},
      {{"-once=True"}, Kind::kRun, "", true, ""},
      // -once takes no separate value: "false" is the first non-option.
      {{"-once", "false", "-config", "x"}, Kind::kRun, "", true, ""},
      {{"-config", "x", "-", "-once"}, Kind::kRun, "x", false, ""},
      {{"-config", "x", "", "-once"}, Kind::kRun, "x", false, ""},
      {{"run", "-once"}, Kind::kRun, "", false, ""},
      {{"-once", "--", "-bogus"}, Kind::kRun, "", true, ""},
      {{"-version"}, Kind::kRun, "", false, "", true},
      {{"--version", "-config", "x"}, Kind::kRun, "x", false, "", true},
      {{"-version", "-version=false"}, Kind::kRun, "", false, "", false},
      {{"-version=maybe"},
       Kind::kError,
       "",
       false,
       R"(invalid boolean value "maybe" for -version: parse error)"},
      {{"-h"}, Kind::kHelp, "", false, ""},
      {{"--help", "-bogus"}, Kind::kHelp, "", false, ""},
      {{"-help=1"}, Kind::kHelp, "", false, ""},
      {{"-bogus", "-h"},
       Kind::kError,
       "",
       false,
       "flag provided but not defined: -bogus"},
      {{"--Config=x"},
       Kind::kError,
       "",
       false,
       "flag provided but not defined: -Config"},
      {{"-once", "-config"},
       Kind::kError,
       "",
       false,
       "flag needs an argument: -config"},
      {{"---once"}, Kind::kError, "", false, "bad flag syntax: ---once"},
      {{"-=x"}, Kind::kError, "", false, "bad flag syntax: -=x"},
      {{"--=x"}, Kind::kError, "", false, "bad flag syntax: --=x"},
      {{"-once=maybe"},
       Kind::kError,
       "",
       false,
       R"(invalid boolean value "maybe" for -once: parse error)"},
      {{"-once="},
       Kind::kError,
       "",
       false,
       R"(invalid boolean value "" for -once: parse error)"},
      {{"-once=y\tes"},
       Kind::kError,
       "",
       false,
       R"(invalid boolean value "y\tes" for -once: parse error)"},
  };
  for (const auto& c : cases) {
    std::string trace;
    // The brackets make empty and odd arguments visible: the row with an empty string shows as
    // "[-config] [x] [] [-once]".
    for (const auto& a : c.args) trace += "[" + a + "] ";
    // Attaches the text to each failure reported until the end of this turn of the loop.
    SCOPED_TRACE(trace);
    const ParseResult r = ParseOptions(c.args);
    // EXPECT rather than ASSERT lets the remaining checks and rows run after a mismatch.
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.error, c.error);
    // An error result comes with default options and a help result with whatever was parsed before
    // it, so neither says anything worth comparing.
    if (c.kind == Kind::kRun) {
      EXPECT_EQ(r.options.config, c.config);
      EXPECT_EQ(r.options.once, c.once);
      EXPECT_EQ(r.options.version, c.version);
    }
  }
}

// The operator's commands: each ends the process with its own answer, so
// only one may be asked for, and -entry and -json need one that uses them.
TEST(ParseOptions, OperatorCommands) {
  // There is no member for the kind, as it follows from error. Everything after error has a
  // default, so a refused row needs only its arguments and the message.
  struct Case {
    std::vector<std::string> args;
    std::string error;
    // Expected options start here, in the order check, status, entries, json, plan, once, force. A
    // row must spell out all that precede the one it wants: the first row passes two false values
    // for json and plan to reach once and force.
    Check check = Check::kOff;
    bool status = false;
    std::vector<std::string> entries = {};
    bool json = false;
    bool plan = false;
    bool once = false;
    bool force = false;
  } cases[] = {
      {{"-once", "-force", "-entry", "a"},
       "",
       Check::kOff,
       false,
       {"a"},
       false,
       false,
       true,
       true},
      {{"-plan", "-entry=a", "-json"},
       "",
       Check::kOff,
       false,
       {"a"},
       true,
       true},
      {{"-check"}, "", Check::kOffline},
      {{"--check=online", "-json"}, "", Check::kOnline, false, {}, true},
      {{"-check=online", "-check=false"}, "", Check::kOff},
      {{"-check=1"}, "", Check::kOffline},
      {{"-status", "-entry", "a", "--entry=b", "-json=true"},
       "",
       Check::kOff,
       true,
       {"a", "b"},
       true},
      {{"-check=yes"},
       R"(invalid value "yes" for -check: want true, false or online)"},
      {{"-status=sometimes"},
       R"(invalid boolean value "sometimes" for -status: parse error)"},
      {{"-status", "-entry"}, "flag needs an argument: -entry"},
      {{"-check", "-status"}, "flags -check and -status cannot be combined"},
      {{"-status", "-once"}, "flags -status and -once cannot be combined"},
      {{"-once", "-check=online"}, "flags -check and -once cannot be combined"},
      {{"-plan", "-check"}, "flags -check and -plan cannot be combined"},
      {{"-plan", "-once"}, "flags -plan and -once cannot be combined"},
      {{"-entry", "a"}, "flag -entry needs -once, -plan or -status"},
      {{"-check", "-entry", "a"}, "flag -entry needs -once, -plan or -status"},
      {{"-force"}, "flag -force needs -once"},
      {{"-plan", "-force"}, "flag -force needs -once"},
      {{"-json", "-once"}, "flag -json needs -check, -plan or -status"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    const ParseResult r = ParseOptions(c.args);
    // An empty expected error stands for kRun, so a row that asks for help does not fit this
    // table.
    EXPECT_EQ(r.kind, c.error.empty() ? Kind::kRun : Kind::kError);
    EXPECT_EQ(r.error, c.error);
    // The rows that expect an error leave the options at their defaults, so the comparisons below
    // apply to accepted rows only.
    if (!c.error.empty()) continue;
    EXPECT_EQ(r.options.check, c.check);
    EXPECT_EQ(r.options.status, c.status);
    // Compares order as well as content: "-entry a --entry=b" must give "a" and then "b", which
    // also shows that both value forms add to one list.
    EXPECT_EQ(r.options.entries, c.entries);
    EXPECT_EQ(r.options.json, c.json);
    EXPECT_EQ(r.options.plan, c.plan);
    EXPECT_EQ(r.options.once, c.once);
    EXPECT_EQ(r.options.force, c.force);
  }
}

// Pins the text byte for byte, including the tab before each description. The order by name exists
// only in the literal that Usage holds, so an option added there needs its lines here at the same
// place.
TEST(Usage, ListsTheOptionsInNameOrder) {
  EXPECT_EQ(
      Usage("./corvane"),
      "Usage of ./corvane:\n"
      "  -check\n"
      "    \tCheck the configuration and what it names, change nothing "
      "and exit (-check=online also asks the service)\n"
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
      "    \tPrint the version and build id and exit\n");
}

}  // namespace
}  // namespace corvane::cli
