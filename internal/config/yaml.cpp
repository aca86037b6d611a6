#include "internal/config/yaml.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "internal/base/format.hpp"

namespace corvane::config::yaml {
namespace {

// Alias resolution copies the aliased node at every use, so a few nested
// anchors can expand into billions of nodes. Resolution is refused beyond
// these bounds; real configuration files stay far below them.
constexpr uint64_t kMaxAliasCopies = 100'000;  // nodes added by aliases
constexpr int kMaxDepth = 256;                 // nesting after expansion

bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) {
  return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isOct(char c) { return c >= '0' && c <= '7'; }
bool isBin(char c) { return c == '0' || c == '1'; }

std::string_view stripSign(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return s;
}

// The base of an integer literal (sign already removed) and its digits
// after the prefix.
struct IntForm {
  int base;
  bool (*digit)(char);
  std::string_view digits;
};
IntForm intForm(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        return {16, isHex, s.substr(2)};
      case 'o':
      case 'O':
        return {8, isOct, s.substr(2)};
      case 'b':
      case 'B':
        return {2, isBin, s.substr(2)};
      default:
        break;
    }
  }
  return {10, isDec, s};
}

// Digits with single underscores between them (or right after a prefix).
bool digitRun(std::string_view s, bool (*digit)(char), bool prefixed) {
  bool prev_digit = prefixed;
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      if (!prev_digit) return false;
      prev_digit = false;
    } else if (digit(c)) {
      prev_digit = any = true;
    } else {
      return false;
    }
  }
  return any && prev_digit;
}

bool isCoreInt(std::string_view s) {
  const IntForm f = intForm(stripSign(s));
  return digitRun(f.digits, f.digit, f.base != 10);
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool isSpecialFloat(std::string_view s) {
  return oneOf(stripSign(s), {".inf", ".Inf", ".INF"}) ||
         oneOf(s, {".nan", ".NaN", ".NAN"});
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isCoreFloat(std::string_view s) {
  if (isSpecialFloat(s)) return true;
  s = stripSign(s);
  auto digits = [&s] {
    size_t n = 0;
    while (n < s.size() && isDec(s[n])) ++n;
    s.remove_prefix(n);
    return n;
  };
  const size_t whole = digits();
  size_t frac = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    frac = digits();
    if (whole == 0 && frac == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
    s = stripSign(s.substr(1));
    if (digits() == 0) return false;
  }
  return s.empty();
}

constexpr std::pair<std::string_view, Tag> kCoreTags[] = {
    {"tag:yaml.org,2002:null", Tag::kNull},
    {"tag:yaml.org,2002:bool", Tag::kBool},
    {"tag:yaml.org,2002:int", Tag::kInt},
    {"tag:yaml.org,2002:float", Tag::kFloat},
    {"tag:yaml.org,2002:str", Tag::kStr},
};

Tag resolvePlain(std::string_view s) {
  // Every null, bool, int and float spelling starts with one of these;
  // most texts (names, paths) are strings by their first letter alone.
  static constexpr std::string_view kLeads = "~nNtTfF0123456789+-.";
  if (!s.empty() && kLeads.find(s.front()) == std::string_view::npos) {
    return Tag::kStr;
  }
  if (oneOf(s, {"", "~", "null", "Null", "NULL"})) return Tag::kNull;
  if (oneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) {
    return Tag::kBool;
  }
  if (isCoreInt(s)) return Tag::kInt;
  if (isCoreFloat(s)) return Tag::kFloat;
  return Tag::kStr;
}

std::optional<double> parseDouble(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Value of an integer literal in base 2, 8 or 16 (digits already checked).
std::optional<double> prefixedValue(const IntForm& f) {
  uint64_t v = 0;
  for (char c : f.digits) {
    if (c == '_') continue;
    const int d = isDec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / f.base) {
      return std::nullopt;
    }
    v = v * f.base + static_cast<uint64_t>(d);
  }
  return static_cast<double>(v);
}

// YAML text is UTF-8 of printable characters (plus tab and line breaks).
// Anything else is refused before libfyaml sees it: this version loops
// forever or reads out of bounds on some invalid UTF-8, and takes a NUL
// byte for the end of the input, quietly dropping the rest of the file.
Status checkCharacters(std::string_view text) {
  int line = 1;
  auto fail = [&line](const std::string& what) {
    return Fail("yaml: line " + std::to_string(line) + ": " + what);
  };
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    // Printable ASCII, by far the most of any file, needs no decoding.
    if (const char c = text[i]; c >= 0x20 && c <= 0x7E) {
      len = 1;
      continue;
    }
    const int32_t cp = DecodeRune(text.substr(i), len);
    if (cp < 0) return fail("invalid UTF-8");
    const bool printable = cp == '\t' || cp == '\n' || cp == '\r' ||
                           (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
                           (cp >= 0xA0 && cp <= 0xD7FF) ||
                           (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!printable) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
      return fail(std::string("character U+") + hex + " is not allowed");
    }
    if (cp == '\n') ++line;
  }
  return {};
}

// Errors are collected for the error text; anything else libfyaml would
// print (notes, allocation failures) is dropped.
void discardOutput(fy_diag*, void*, const char*, size_t) {}

// Bounds the size and depth of the document that alias resolution would
// produce, measured on the unresolved document.
class ExpansionCheck {
 public:
  bool Fits(fy_node* root) {
    const auto m = measure(root, 1, Reached::kAsWritten);
    return m && m->size - direct_ <= kMaxAliasCopies;
  }

 private:
  struct Measure {
    uint64_t size;  // nodes after expansion
    int height;
  };
  // How a node is reached: only nodes as written count towards direct_.
  enum class Reached { kAsWritten, kThroughAlias };

  std::optional<Measure> measure(fy_node* n, int depth, Reached reached) {
    if (depth > kMaxDepth) return std::nullopt;
    if (n != nullptr && fy_node_is_alias(n)) return measureAlias(n, depth);
    if (reached == Reached::kAsWritten) ++direct_;
    Measure m{1, 1};
    auto add = [&](fy_node* child) {
      const auto c = measure(child, depth + 1, reached);
      if (!c) return false;
      m.size += c->size;
      m.height = std::max(m.height, c->height + 1);
      // Stops before sizes can overflow: beyond this the copies alone exceed
      // the bound.
      return m.size <= kMaxAliasCopies + direct_;
    };
    void* it = nullptr;
    if (n != nullptr && fy_node_is_mapping(n)) {
      while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
        if (!add(fy_node_pair_key(p)) || !add(fy_node_pair_value(p))) {
          return std::nullopt;
        }
      }
    } else if (n != nullptr && fy_node_is_sequence(n)) {
      while (fy_node* item = fy_node_sequence_iterate(n, &it)) {
        if (!add(item)) return std::nullopt;
      }
    }
    return m;
  }

  std::optional<Measure> measureAlias(fy_node* alias, int depth) {
    fy_node* target = fy_node_resolve_alias(alias);
    // Unknown anchors and cycles are left for resolution to report.
    if (target == nullptr) return Measure{1, 1};
    if (auto it = memo_.find(target); it != memo_.end()) {
      if (!it->second) return Measure{1, 1};  // a cycle
      if (depth + it->second->height - 1 > kMaxDepth) return std::nullopt;
      return it->second;
    }
    memo_.emplace(target, std::nullopt);
    const auto m = measure(target, depth, Reached::kThroughAlias);
    if (m) memo_[target] = m;
    return m;
  }

  // Alias targets measured so far; nullopt while one is being measured.
  std::unordered_map<fy_node*, std::optional<Measure>> memo_;
  uint64_t direct_ = 0;  // nodes as written, outside any alias
};

}  // namespace

Node::Node(fy_node* n) : n_(n) {
  if (n == nullptr) return;
  tag_ = Tag::kStr;  // what collections report
  if (fy_node_is_mapping(n)) {
    kind_ = Kind::kMapping;
    return;
  }
  if (fy_node_is_sequence(n)) {
    kind_ = Kind::kSequence;
    return;
  }
  if (!fy_node_is_scalar(n)) return;
  kind_ = Kind::kScalar;
  plain_ = fy_node_get_style(n) == FYNS_PLAIN;
  size_t len = 0;
  if (const char* s = fy_node_get_scalar(n, &len); s != nullptr) {
    text_ = std::string_view(s, len);
  }
  if (const char* tag = fy_node_get_tag(n, &len); tag != nullptr) {
    const std::string_view t(tag, len);
    for (const auto& [name, resolved] : kCoreTags) {
      if (t == name) {
        tag_ = resolved;
        return;
      }
    }
  }
  // An empty value has no scalar token and no style worth asking about.
  if (fy_node_get_scalar_token(n) == nullptr) {
    tag_ = Tag::kNull;
  } else {
    tag_ = plain_ ? resolvePlain(text_) : Tag::kStr;
  }
}

int Node::Line() const {
  if (!IsScalar()) return 0;
  fy_token* t = fy_node_get_scalar_token(n_);
  const fy_mark* m = t == nullptr ? nullptr : fy_token_start_mark(t);
  return m == nullptr ? 0 : m->line + 1;
}

Node Node::First() const {
  void* it = nullptr;
  if (IsMapping()) {
    fy_node_pair* p = fy_node_mapping_iterate(n_, &it);
    return Node(p == nullptr ? nullptr : fy_node_pair_key(p));
  }
  if (IsSequence()) return Node(fy_node_sequence_iterate(n_, &it));
  return Node();
}

std::vector<std::pair<Node, Node>> Node::Pairs() const {
  std::vector<std::pair<Node, Node>> out;
  if (!IsMapping()) return out;
  void* it = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(n_, &it)) {
    out.emplace_back(Node(fy_node_pair_key(p)), Node(fy_node_pair_value(p)));
  }
  return out;
}

std::vector<Node> Node::Items() const {
  std::vector<Node> out;
  if (!IsSequence()) return out;
  void* it = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(n_, &it)) {
    out.emplace_back(item);
  }
  return out;
}

std::optional<double> FloatValue(std::string_view text) {
  const bool neg = !text.empty() && text.front() == '-';
  const std::string_view body = stripSign(text);
  if (oneOf(body, {".inf", ".Inf", ".INF"})) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (oneOf(text, {".nan", ".NaN", ".NAN"})) return std::nan("");
  if (isCoreInt(text)) {
    const IntForm f = intForm(body);
    if (f.base != 10) {
      const auto v = prefixedValue(f);
      return v && neg ? -*v : v;
    }
    std::string digits = neg ? "-" : "";
    std::copy_if(body.begin(), body.end(), std::back_inserter(digits),
                 [](char c) { return c != '_'; });
    return parseDouble(digits);
  }
  if (!isCoreFloat(text)) return std::nullopt;
  return parseDouble(text.front() == '+' ? text.substr(1) : text);
}

Result<std::unique_ptr<Document>> Document::Parse(std::string_view text) {
  if (auto st = checkCharacters(text); !st) return Fail(st.error());
  std::unique_ptr<Document> doc(new Document());
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;  // never stderr
  dcfg.output_fn = discardOutput;
  dcfg.colorize = false;
  doc->diag_ = fy_diag_create(&dcfg);
  if (doc->diag_ == nullptr) return Fail("yaml: cannot create parser");
  fy_diag_set_collect_errors(doc->diag_, true);

  // Resolution is run by hand below, after the expansion check, rather
  // than by the parser (FYPCF_RESOLVE_DOCUMENT) which would expand first.
  fy_parse_cfg pcfg{};
  pcfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_JSON_NONE);
  pcfg.diag = doc->diag_;
  doc->parser_ = fy_parser_create(&pcfg);
  if (doc->parser_ == nullptr) return Fail("yaml: cannot create parser");
  if (fy_parser_set_string(doc->parser_, text.data(), text.size()) != 0) {
    return Fail(doc->diagError());
  }
  // Only the first document is read: a broken second one cannot fail it.
  doc->doc_ = fy_parse_load_document(doc->parser_);
  if (doc->doc_ == nullptr) {
    void* it = nullptr;
    const bool failed = fy_diag_errors_iterate(doc->diag_, &it) != nullptr ||
                        fy_parser_get_stream_error(doc->parser_);
    if (failed) return Fail(doc->diagError());
    return doc;  // no document at all: empty text or only comments
  }
  if (!ExpansionCheck().Fits(fy_document_root(doc->doc_))) {
    return Fail("yaml: document too large after expanding aliases");
  }
  if (fy_document_resolve(doc->doc_) != 0) return Fail(doc->diagError());
  return doc;
}

Document::~Document() {
  if (doc_ != nullptr) fy_parse_document_destroy(parser_, doc_);
  if (parser_ != nullptr) fy_parser_destroy(parser_);
  if (diag_ != nullptr) fy_diag_destroy(diag_);
}

Node Document::Root() const {
  return Node(doc_ == nullptr ? nullptr : fy_document_root(doc_));
}

Error Document::diagError() const {
  void* it = nullptr;
  while (const fy_diag_error* e = fy_diag_errors_iterate(diag_, &it)) {
    if (e->type < FYET_ERROR || e->msg == nullptr) continue;
    if (e->line > 0) {
      return Error("yaml: line " + std::to_string(e->line) + ": " + e->msg);
    }
    return Error(std::string("yaml: ") + e->msg);
  }
  return Error("yaml: invalid document");
}

}  // namespace corvane::config::yaml
