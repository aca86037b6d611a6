// The agent's JSON log as a test reads it: one record per line, parsed, so
// that assertions name messages and attributes instead of searching the
// text. For the output of the binary (e2e.hpp) and for the log file of an
// agent run in process alike.
//
// A line that is not JSON fails the current test; nothing here throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testsupport {

// One record of the agent's JSON log; its keys keep the order written.
using LogRecord = nlohmann::ordered_json;

// The log records in `out`, one JSON object per line. Only complete lines
// count: the output of a running agent may end in the middle of one. A
// complete line that is no JSON fails the test.
std::vector<LogRecord> Records(std::string_view out);
// The "msg" of each record, in order.
std::vector<std::string> Messages(const std::vector<LogRecord>& recs);
// The records with message `msg` and, when `name` is given, attribute
// "name" equal to it.
std::vector<LogRecord> Find(const std::vector<LogRecord>& recs,
                            const std::string& msg,
                            const std::string& name = "");
// The keys of a record after time, level and msg, in order.
std::vector<std::string> AttrKeys(const LogRecord& rec);

}  // namespace corvane::testsupport
