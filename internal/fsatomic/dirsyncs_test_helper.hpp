// Test-only reach into DirSyncs. Only tests include this header; product
// code has no way to ask what is still owed, and no reason to.
#pragma once

#include <string>
#include <vector>

#include "internal/fsatomic/dirsyncs.hpp"

namespace corvane::fsatomic {

class DirSyncsTestPeer {
 public:
  // The directories `syncs` still owes a sync, as the written paths name
  // them, in name order.
  static std::vector<std::string> Owed(const DirSyncs& syncs) {
    std::vector<std::string> names;
    for (const auto& [name, fd] : syncs.dirs_) names.push_back(name);
    return names;
  }
};

}  // namespace corvane::fsatomic
