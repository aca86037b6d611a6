// The state file: any contents load as a State or fail with a decode
// error. A state that loads encodes (the bytes Save writes) to valid JSON
// that loads back to the same map.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "internal/state/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static corvane::fuzz::ScratchFile file("state.json");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input: " + corvane::fuzz::Printable(text);

  auto s = corvane::state::State::Load(file.Write(text));
  if (!s) {
    FUZZ_CHECK(s.error().message().starts_with("decode state file "),
               detail + "\nerror: " + s.error().message());
    return 0;
  }
  const std::string encoded = s->Encode();
  const std::string detail2 =
      detail + "\nencoded: " + corvane::fuzz::Printable(encoded);
  FUZZ_CHECK(nlohmann::json::accept(encoded), detail2);
  auto back = corvane::state::State::Load(file.Write(encoded));
  FUZZ_CHECK(back.has_value(), detail2);
  FUZZ_CHECK(back->SerialByName == s->SerialByName, detail2);
  return 0;
}
