// The subject of a deployed certificate, for the operator's -status. Kept
// out of Leaf: a cycle never needs it, and formatting a name is not free.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace corvane::certcheck {

// The subject of the first certificate of `pem` in the one-line RFC 2253
// form ("CN=www.example.com,O=Example"). Errors: ParseLeaf's.
Result<std::string> SubjectOf(std::string_view pem);

}  // namespace corvane::certcheck
