/*
 * Turns a Snapshot into Prometheus exposition text and puts that text on disk. Write has Render
 * build the whole string before it calls the atomic writer. Render passes a single Text builder
 * through renderEntries, renderServices, renderServed and renderWaits, so the order of those calls
 * is the order of the families in the output. For the failure counters, ReasonOf picks a Reason
 * from an error, and the numeric value of that Reason indexes both the counts and kReasonNames.
 */
#include "internal/metrics/metrics.hpp"

#include <cstdio>

#include "internal/base/format.hpp"
#include "internal/base/version.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::metrics {
namespace {

// Shortest text that reads back as the same double (Prometheus parses Go
// floats; %.17g round-trips).
std::string number(double v) {
  // Seventeen significant digits with sign, point and exponent take at most 24 characters, so 40
  // bytes hold any finite double. %g drops trailing zeros: 0.25 comes out as "0.25". The decimal
  // point follows LC_NUMERIC, so the output relies on a numeric locale that uses a point.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

class Text {
 public:
  // The help text goes in unescaped, so callers must pass it free of line breaks and backslashes.
  // The samples have to follow before the next family starts.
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
      // The separator starts as the opening brace and turns into a comma after the first pair,
      // which gives {name="a",reason="check"}. Without labels the braces are left out, as in
      // "corvane_cycles_total 3".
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
  // Moves the buffer out, so this has to be the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Indexed by the numeric value of Reason, so the order must match the enum. A reason added there
// needs a name here and a larger kReasonCount; with too few names the array would still compile
// and end in empty labels.
constexpr std::string_view kReasonNames[kReasonCount] = {
    "service", "decode", "verify",   "write",
    "action",  "check",  "canceled", "other"};

// Walks the entries again for each family, because the format wants the samples of one family
// together. Apart from the drift counter, the families get their HELP and TYPE lines even when no
// entry has a sample.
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
    // An entry that never succeeded gets no sample; a 0 here would read as a success in 1970.
    if (e.last_success) {
      t.sample("corvane_entry_last_success_time_seconds", {{"name", e.name}},
               number(*e.last_success));
    }
  }
  t.family("corvane_entry_failures_total", "counter",
           "Failed synchronisations of the entry since the agent started, "
           "by reason.");
  for (const Entry& e : entries) {
    for (size_t r = 0; r < kReasonCount; ++r) {
      t.sample("corvane_entry_failures_total",
               {{"name", e.name}, {"reason", kReasonNames[r]}},
               std::to_string(e.failures[r]));
    }
  }
  t.family("corvane_entry_deployments_total", "counter",
           "New certificates put in place for the entry since the agent "
           "started.");
  for (const Entry& e : entries) {
    t.sample("corvane_entry_deployments_total", {{"name", e.name}},
             std::to_string(e.deployments));
  }
  t.family("corvane_entry_serial_info", "gauge",
           "The serial of the certificate deployed for the entry.");
  for (const Entry& e : entries) {
    // The value is a constant 1 and the information sits in the label, so a new serial starts a
    // new series.
    if (!e.serial.empty()) {
      t.sample("corvane_entry_serial_info",
               {{"name", e.name}, {"serial", e.serial}}, "1");
    }
  }
  t.family("corvane_entry_certificate_not_after_timestamp_seconds", "gauge",
           "When the deployed leaf certificate expires, in Unix seconds.");
  for (const Entry& e : entries) {
    if (e.not_after) {
      t.sample("corvane_entry_certificate_not_after_timestamp_seconds",
               {{"name", e.name}}, std::to_string(*e.not_after));
    }
  }
  t.family("corvane_entry_rollbacks_total", "counter",
           "Deployments of the entry rolled back since the agent started.");
  for (const Entry& e : entries) {
    t.sample("corvane_entry_rollbacks_total", {{"name", e.name}},
             std::to_string(e.rollbacks));
  }
  // Only once something drifted: most hosts never see it.
  bool healed = false;
  // The header has to come before the samples, so the whole list is scanned first to learn whether
  // there will be one.
  for (const Entry& e : entries) healed = healed || e.healed > 0;
  if (healed) {
    t.family("corvane_drift_healed_total", "counter",
             "Deployments that put back drifted files of the entry since the "
             "agent started.");
    for (const Entry& e : entries) {
      if (e.healed > 0) {
        t.sample("corvane_drift_healed_total", {{"name", e.name}},
                 std::to_string(e.healed));
      }
    }
  }
  t.family("corvane_entry_failed_serial_info", "gauge",
           "A serial whose deployment was rolled back and is held back.");
  for (const Entry& e : entries) {
    if (!e.failed_serial.empty()) {
      t.sample("corvane_entry_failed_serial_info",
               {{"name", e.name}, {"serial", e.failed_serial}}, "1");
    }
  }
}

// Beside corvane_entry_serial_info: the two carry the same serial exactly
// when the unit serves the certificate deployed.
void renderServed(Text& t, const std::vector<Served>& served) {
  t.family("corvane_service_served_serial_info", "gauge",
           "The serial the unit was last seen serving at its check address "
           "for the entry: the entry's serial when it served the deployed "
           "certificate, else the X.509 serial in hex.");
  for (const Served& s : served) {
    t.sample("corvane_service_served_serial_info",
             {{"service", s.service}, {"name", s.name}, {"serial", s.serial}},
             "1");
  }
}

void renderServices(Text& t, const std::vector<Service>& services) {
  t.family("corvane_service_action_failures_total", "counter",
           "Failed reloads or restarts of the unit since the agent started, "
           "by reason.");
  for (const Service& svc : services) {
    for (size_t r = 0; r < kReasonCount; ++r) {
      const auto reason = static_cast<Reason>(r);
      // Zero counts are dropped except for kAction and kCheck. A unit with one kCheck and one
      // kCanceled failure gets three lines: action 0, check 1, canceled 1.
      if (svc.failures[r] == 0 && reason != Reason::kAction &&
          reason != Reason::kCheck) {
        continue;
      }
      t.sample("corvane_service_action_failures_total",
               {{"service", svc.unit}, {"reason", kReasonNames[r]}},
               std::to_string(svc.failures[r]));
    }
  }
}

// What the agent waits for: roll-out turns and the service's back-off.
void renderWaits(Text& t, const Snapshot& s) {
  if (!s.scheduled.empty()) {
    t.family("corvane_entry_deploy_scheduled_timestamp_seconds", "gauge",
             "When the waiting serial of the entry is to be deployed, in "
             "Unix seconds.");
  }
  for (const Scheduled& w : s.scheduled) {
    t.sample("corvane_entry_deploy_scheduled_timestamp_seconds",
             {{"name", w.name}, {"serial", w.serial}}, number(w.at));
  }
  // Tests presence, not value: a back-off of 0 seconds is still written as 0, while an absent one
  // leaves out the family.
  if (s.backoff) {
    t.family("corvane_service_backoff_seconds", "gauge",
             "The wait before the next cycle chosen to spare the certificate "
             "service; 0 when not backing off.");
    t.sample("corvane_service_backoff_seconds", {}, number(*s.backoff));
  }
}

}  // namespace

std::string_view ReasonName(Reason r) {
  // The value indexes the table directly, so r must be one of the declared enumerators.
  return kReasonNames[static_cast<size_t>(r)];
}

Reason ReasonOf(const Error& err) {
  // A request or command cut short by the stop is no fault of its own.
  if (err.Contains(Error::Canceled())) return Reason::kCanceled;
  // Looked at only after the cancellation test, so a cancelled request that also carries a
  // transport kind is not counted against the service. A kind that matches no test below ends as
  // kOther.
  const std::string& k = err.kind();
  if (k == kind::kHTTPTransport || k == kind::kHTTPStatus ||
      k == kind::kServiceAnswer) {
    return Reason::kService;
  }
  if (k == kind::kDecode) return Reason::kDecode;
  if (k == kind::kVerification) return Reason::kVerify;
  if (k == kind::kPath || k == kind::kUnsafePath || k == kind::kSyscall ||
      k == kind::kOwnership) {
    return Reason::kWrite;
  }
  if (k == kind::kExec || k == kind::kExit) return Reason::kAction;
  if (k == kind::kServedCheck) return Reason::kCheck;
  return Reason::kOther;
}

std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    // The three escaped characters are single bytes, so len stays 1 for them; otherwise DecodeRune
    // sets the width. A two-byte character such as U+00E9 is copied whole and moves i by 2.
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
  t.sample("corvane_build_info", {{"version", Version()}}, "1");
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
  renderServices(t, s.services);
  renderServed(t, s.served);
  renderWaits(t, s);
  return t.take();
}

Status Write(const std::string& path, const Snapshot& s,
             std::vector<std::string>* created_dirs) {
  // Nothing durable vouches for this file: its directory is synced at once.
  fsatomic::WriteNotes notes;
  auto written = fsatomic::WriteFileAtomic(path, Render(s), 0644, std::nullopt,
                                           nullptr, &notes);
  // Copied before the result is checked, so that directories made ahead of a failed write still
  // reach the caller.
  if (created_dirs != nullptr) {
    created_dirs->insert(created_dirs->end(), notes.created_dirs.begin(),
                         notes.created_dirs.end());
  }
  if (!written) return Fail(written.error());
  return {};
}

}  // namespace corvane::metrics
