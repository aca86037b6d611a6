// The option parser on arbitrary argument lists (the input split at NUL
// bytes): a result of a consistent kind, never a crash.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "internal/cli/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input: " + corvane::fuzz::Printable(in);
  std::vector<std::string> args;
  for (;;) {
    const size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  using Kind = corvane::cli::ParseResult::Kind;
  const auto r = corvane::cli::ParseOptions(args);
  FUZZ_CHECK(r.error.empty() == (r.kind != Kind::kError), detail);
  if (r.kind == Kind::kRun) {
    // -config's value is one of the arguments, or the part after "=" of one.
    bool found = r.options.config.empty();
    for (const auto& a : args) {
      found =
          found || a == r.options.config || a.ends_with("=" + r.options.config);
    }
    FUZZ_CHECK(found, detail + "\nconfig: " + r.options.config);
  }
  (void)corvane::cli::Usage(args.front());
  return 0;
}
