#include "internal/metrics/metrics.hpp"

#include <cstdio>

#include "internal/base/format.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::metrics {
namespace {

// Shortest text that reads back as the same double (Prometheus parses Go
// floats; %.17g round-trips).
std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

class Text {
 public:
  void family(std::string_view name, std::string_view type,
              std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // One sample; `labels` are (name, value) pairs.
  void sample(
      std::string_view name,
      std::initializer_list<std::pair<std::string_view, std::string_view>>
          labels,
      const std::string& value) {
    out_ += name;
    if (labels.size() > 0) {
      char sep = '{';
      for (const auto& [k, v] : labels) {
        out_ += sep;
        out_ += k;
        out_ += "=\"";
        out_ += EscapeLabel(v);
        out_ += '"';
        sep = ',';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void renderEntries(Text& t, const std::vector<Entry>& entries) {
  t.family("corvane_entry_last_cycle_success", "gauge",
           "Whether the last cycle synchronised the entry (1) or not (0).");
  for (const Entry& e : entries) {
    t.sample("corvane_entry_last_cycle_success", {{"name", e.name}},
             e.last_ok ? "1" : "0");
  }
  t.family("corvane_entry_last_success_time_seconds", "gauge",
           "When the entry was last synchronised, in Unix seconds.");
  for (const Entry& e : entries) {
    if (e.last_success) {
      t.sample("corvane_entry_last_success_time_seconds", {{"name", e.name}},
               number(*e.last_success));
    }
  }
  t.family("corvane_entry_failures_total", "counter",
           "Failed synchronisations of the entry since the agent started.");
  for (const Entry& e : entries) {
    t.sample("corvane_entry_failures_total", {{"name", e.name}},
             std::to_string(e.failures));
  }
  t.family("corvane_entry_serial_info", "gauge",
           "The serial of the certificate deployed for the entry.");
  for (const Entry& e : entries) {
    if (!e.serial.empty()) {
      t.sample("corvane_entry_serial_info",
               {{"name", e.name}, {"serial", e.serial}}, "1");
    }
  }
  t.family("corvane_entry_certificate_not_after_seconds", "gauge",
           "When the deployed leaf certificate expires, in Unix seconds.");
  for (const Entry& e : entries) {
    if (e.not_after) {
      t.sample("corvane_entry_certificate_not_after_seconds",
               {{"name", e.name}}, std::to_string(*e.not_after));
    }
  }
}

}  // namespace

std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    size_t len = 1;
    const char c = value[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (DecodeRune(value.substr(i), len) < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD: the format is UTF-8 throughout
    } else {
      out.append(value.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string Render(const Snapshot& s) {
  Text t;
  t.family("corvane_build_info", "gauge", "The agent's version; always 1.");
  t.sample("corvane_build_info", {{"version", CORVANE_VERSION}}, "1");
  t.family("corvane_cycles_total", "counter",
           "Poll cycles run since the agent started.");
  t.sample("corvane_cycles_total", {}, std::to_string(s.cycles));
  t.family("corvane_last_cycle_duration_seconds", "gauge",
           "How long the last poll cycle took.");
  t.sample("corvane_last_cycle_duration_seconds", {}, number(s.last_duration));
  t.family("corvane_last_cycle_end_time_seconds", "gauge",
           "When the last poll cycle ended, in Unix seconds.");
  t.sample("corvane_last_cycle_end_time_seconds", {}, number(s.last_end));
  renderEntries(t, s.entries);
  t.family("corvane_service_action_failures_total", "counter",
           "Failed reloads or restarts of the unit since the agent started.");
  for (const auto& [unit, failures] : s.service_failures) {
    t.sample("corvane_service_action_failures_total", {{"service", unit}},
             std::to_string(failures));
  }
  return t.take();
}

Status Write(const std::string& path, const Snapshot& s,
             std::vector<std::string>* created_dirs) {
  // Nothing durable vouches for this file: its directory is synced at once.
  fsatomic::WriteNotes notes;
  auto written = fsatomic::WriteFileAtomic(path, Render(s), 0644, std::nullopt,
                                           nullptr, &notes);
  if (created_dirs != nullptr) {
    created_dirs->insert(created_dirs->end(), notes.created_dirs.begin(),
                         notes.created_dirs.end());
  }
  if (!written) return Fail(written.error());
  return {};
}

}  // namespace corvane::metrics
