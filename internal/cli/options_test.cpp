#include "internal/cli/options.hpp"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

using Kind = ParseResult::Kind;

TEST(ParseOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string config;
    bool once;
    std::string error;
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
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    const ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.error, c.error);
    if (c.kind == Kind::kRun) {
      EXPECT_EQ(r.options.config, c.config);
      EXPECT_EQ(r.options.once, c.once);
      EXPECT_EQ(r.options.version, c.version);
    }
  }
}

TEST(Usage, ListsTheOptionsInNameOrder) {
  EXPECT_EQ(Usage("./corvane"),
            "Usage of ./corvane:\n"
            "  -config string\n"
            "    \tPath to YAML config file (required)\n"
            "  -once\n"
            "    \tRun a single poll iteration and exit\n"
            "  -version\n"
            "    \tPrint the version and build id and exit\n");
}

}  // namespace
}  // namespace corvane::cli
