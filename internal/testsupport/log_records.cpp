/*
 * Parses captured log output, one JSON object per line, and picks messages, matching records or
 * attribute names from the result.
 */
#include "internal/testsupport/log_records.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane::testsupport {

std::vector<LogRecord> Records(std::string_view out) {
  std::vector<LogRecord> recs;
  // Drops an unfinished last line: "a\nb" keeps "a\n". Without a newline, npos + 1 wraps to 0 and
  // nothing is left.
  std::istringstream in(std::string(out.substr(0, out.rfind('\n') + 1)));
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a bad line fails the test but keeps its place in the list.
    recs.push_back(LogRecord::parse(line, nullptr, false));
    EXPECT_FALSE(recs.back().is_discarded()) << line;
  }
  return recs;
}

std::vector<std::string> Messages(const std::vector<LogRecord>& recs) {
  std::vector<std::string> msgs;
  for (const LogRecord& r : recs) msgs.push_back(r.value("msg", ""));
  return msgs;
}

// An empty `name` matches records with or without one.
std::vector<LogRecord> Find(const std::vector<LogRecord>& recs,
                            const std::string& msg, const std::string& name) {
  std::vector<LogRecord> out;
  for (const LogRecord& r : recs) {
    if (r.value("msg", "") == msg &&
        (name.empty() || r.value("name", "") == name)) {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<std::string> AttrKeys(const LogRecord& rec) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) {
    if (k != "time" && k != "level" && k != "msg") keys.push_back(k);
  }
  return keys;
}

}  // namespace corvane::testsupport
