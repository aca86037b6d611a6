// The configuration loader on arbitrary text: Load (file read, YAML decode,
// defaults, validation) must fail cleanly or give a Config, and agree with
// Decode on the same text. Durations read from the file print in a form
// that parses back to the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "internal/config/config.hpp"

namespace {

using corvane::config::Duration;

void checkDurationText(Duration d, const std::string& detail) {
  const std::string text = d.String();
  const auto back = corvane::config::ParseDuration(text);
  FUZZ_CHECK(back.has_value(), detail + "\nduration text: " + text);
  FUZZ_CHECK(*back == d, detail + "\nduration text: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static corvane::fuzz::ScratchFile file("config.yaml");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input: " + corvane::fuzz::Printable(text);

  auto decoded = corvane::config::Decode(text);
  auto loaded = corvane::config::Load(file.Write(text));
  if (!decoded) {
    FUZZ_CHECK(!loaded, detail);
    FUZZ_CHECK(loaded.error().message() == decoded.error().message(),
               detail + "\nDecode: " + decoded.error().message() +
                   "\nLoad: " + loaded.error().message());
    return 0;
  }
  checkDurationText(decoded->Server.Timeout, detail);
  checkDurationText(decoded->PollInterval, detail);
  decoded->applyDefaults();
  FUZZ_CHECK(loaded.has_value() == decoded->validate().has_value(), detail);
  return 0;
}
