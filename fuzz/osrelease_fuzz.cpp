// The os-release reader on arbitrary file contents: never a crash, and
// every value it returns is one line without surrounding quotes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "internal/sentryx/osrelease.hpp"

namespace {

void checkValue(std::string_view v, const std::string& detail) {
  FUZZ_CHECK(v.find('\n') == std::string_view::npos, detail);
  if (v.empty()) return;
  for (const char edge : {v.front(), v.back()}) {
    FUZZ_CHECK(edge != '"' && edge != '\'', detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static corvane::fuzz::ScratchFile file("os-release");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input: " + corvane::fuzz::Printable(text);
  const auto os = corvane::sentryx::readOSRelease(file.Write(text));
  checkValue(os.id, detail);
  checkValue(os.version_id, detail);
  checkValue(os.pretty_name, detail);
  return 0;
}
