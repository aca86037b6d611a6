// The certificate service's answers: any body decodes as a list of
// summaries and as a detail record, or fails with an error, never a crash
// or an escaped exception. A body that decodes is decoded again, unchanged,
// from its own re-encoding (no field is lost or invented on the way).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "internal/api/client.hpp"

namespace {

using corvane::api::CertDetail;
using corvane::api::CertSummary;
using Json = nlohmann::json;

Json encode(const CertSummary& s) {
  return {{"serial", s.Serial},
          {"active", s.Active},
          {"status", s.Status},
          {"expires", s.Expires}};
}

Json encode(const CertDetail& d) {
  return {{"name", d.Name},     {"active", d.Active},   {"status", d.Status},
          {"serial", d.Serial}, {"expires", d.Expires}, {"cert", d.Cert},
          {"chain", d.Chain},   {"key", d.Key}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input: " + corvane::fuzz::Printable(body);

  if (auto list = corvane::api::DecodeSummaries(body)) {
    Json again = Json::array();
    for (const auto& s : *list) again.push_back(encode(s));
    const auto back = corvane::api::DecodeSummaries(again.dump());
    FUZZ_CHECK(back.has_value(), detail);
    FUZZ_CHECK(back->size() == list->size(), detail);
    for (size_t i = 0; i < list->size(); ++i) {
      FUZZ_CHECK(encode((*back)[i]) == encode((*list)[i]), detail);
    }
  }
  if (auto d = corvane::api::DecodeDetail(body)) {
    const auto back = corvane::api::DecodeDetail(encode(*d).dump());
    FUZZ_CHECK(back.has_value(), detail);
    FUZZ_CHECK(encode(*back) == encode(*d), detail);
  }
  return 0;
}
