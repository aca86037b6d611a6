// The one way the state module writes its files (the state file, the
// ledger): the directory resolved safely and created when missing, then a
// temporary file in it (PREFIX<random>, written, synced, mode 0644) renamed
// onto the target and the directory synced. The process's owner is kept.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace corvane::state {

// The file `name` in the directory of the state file at `state_path`, the
// agent's own files beside it ("ledger.json", "status.json").
std::string BesideState(const std::string& state_path, std::string_view name);

// `noun` names the file in errors: "mkdir NOUN dir DIR: ...",
// "create temp NOUN: ...", "write temp NOUN: ...", ...,
// "rename temp NOUN -> PATH: ..."; an unsafe directory gives the walk's own
// "unsafe path ..." error. On error the target is untouched and no
// temporary file is left.
Status ReplaceFile(const std::string& path, std::string_view data,
                   const std::string& noun);

}  // namespace corvane::state
