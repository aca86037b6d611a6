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
  if (s.empty()) return Tag::kNull;
  // Numbers start with a digit, a sign or a dot; the null and bool words
  // never do, and most texts (names, paths) are neither.
  const char c = s.front();
  if (!isDec(c) && c != '+' && c != '-' && c != '.') {
    if (oneOf(s, {"~", "null", "Null", "NULL"})) return Tag::kNull;
    if (oneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) {
      return Tag::kBool;
    }
    return Tag::kStr;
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

// A libfyaml parser that prints nothing and keeps its errors for the
// error text.
class Parser {
 public:
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (doc_ != nullptr) fy_parse_document_destroy(parser_, doc_);
    if (parser_ != nullptr) fy_parser_destroy(parser_);
    if (diag_ != nullptr) fy_diag_destroy(diag_);
  }

  // A parser reading `text`, which must outlive it.
  static Result<std::unique_ptr<Parser>> Open(std::string_view text) {
    std::unique_ptr<Parser> p(new Parser());
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;  // never stderr
    dcfg.output_fn = discardOutput;
    dcfg.colorize = false;
    p->diag_ = fy_diag_create(&dcfg);
    if (p->diag_ == nullptr) return Fail("yaml: cannot create parser");
    fy_diag_set_collect_errors(p->diag_, true);
    // Resolution is run by hand, after the expansion check, rather than by
    // the parser (FYPCF_RESOLVE_DOCUMENT) which would expand first.
    fy_parse_cfg pcfg{};
    pcfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_JSON_NONE);
    pcfg.diag = p->diag_;
    p->parser_ = fy_parser_create(&pcfg);
    if (p->parser_ == nullptr) return Fail("yaml: cannot create parser");
    if (fy_parser_set_string(p->parser_, text.data(), text.size()) != 0) {
      return Fail(p->Error());
    }
    return p;
  }

  fy_parser* get() const { return parser_; }
  // Loads the first document, owned by the parser from then on; null when
  // there is none or on errors (Failed tells which).
  fy_document* LoadDocument() {
    doc_ = fy_parse_load_document(parser_);
    return doc_;
  }
  bool Failed() const {
    void* it = nullptr;
    return fy_diag_errors_iterate(diag_, &it) != nullptr ||
           fy_parser_get_stream_error(parser_);
  }
  corvane::Error Error() const {
    void* it = nullptr;
    while (const fy_diag_error* e = fy_diag_errors_iterate(diag_, &it)) {
      if (e->type < FYET_ERROR || e->msg == nullptr) continue;
      if (e->line > 0) {
        return corvane::Error("yaml: line " + std::to_string(e->line) + ": " +
                              e->msg);
      }
      return corvane::Error(std::string("yaml: ") + e->msg);
    }
    return corvane::Error("yaml: invalid document");
  }

 private:
  Parser() = default;

  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  fy_document* doc_ = nullptr;
};

// An event of the parser, handed back when done with.
class Event {
 public:
  explicit Event(fy_parser* p) : p_(p), e_(fy_parser_parse(p)) {}
  ~Event() { fy_parser_event_free(p_, e_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  fy_event* operator->() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }

 private:
  fy_parser* p_;
  fy_event* e_;
};

// The text of a scalar token of `source`. A plain scalar on one line is
// its source text as written (no escapes, no folding, its blanks at either
// end not part of the token): taken from there, libfyaml need not format a
// copy of it.
std::optional<std::string_view> scalarText(fy_token* t,
                                           std::string_view source) {
  if (fy_token_scalar_style(t) == FYSS_PLAIN) {
    const fy_mark* a = fy_token_start_mark(t);
    const fy_mark* z = fy_token_end_mark(t);
    if (a != nullptr && z != nullptr && a->line == z->line &&
        a->input_pos <= z->input_pos && z->input_pos <= source.size()) {
      return source.substr(a->input_pos, z->input_pos - a->input_pos);
    }
  }
  size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  if (s == nullptr) return std::nullopt;
  return std::string_view(s, len);
}

int lineOf(fy_token* t) {
  const fy_mark* m = t == nullptr ? nullptr : fy_token_start_mark(t);
  return m == nullptr ? 0 : m->line + 1;
}

}  // namespace

bool Node::IsMapping() const {
  return doc_ != nullptr && at_ != kNone &&
         doc_->entry(at_).kind == Document::Kind::kMapping;
}
bool Node::IsSequence() const {
  return doc_ != nullptr && at_ != kNone &&
         doc_->entry(at_).kind == Document::Kind::kSequence;
}
bool Node::IsScalar() const {
  return doc_ != nullptr && at_ != kNone &&
         doc_->entry(at_).kind == Document::Kind::kScalar;
}
bool Node::IsPlain() const { return IsScalar() && doc_->entry(at_).plain; }

Tag Node::ResolvedTag() const {
  return doc_ == nullptr || at_ == kNone ? Tag::kNull : doc_->entry(at_).tag;
}

std::string_view Node::Text() const {
  if (!IsScalar()) return {};
  const Document::Entry& e = doc_->entry(at_);
  return std::string_view(doc_->texts_).substr(e.text_at, e.text_len);
}

int Node::Line() const { return IsScalar() ? doc_->entry(at_).line : 0; }

Node Node::First() const {
  if (!IsMapping() && !IsSequence()) return Node();
  return Node(doc_, doc_->entry(at_).first);
}

std::vector<std::pair<Node, Node>> Node::Pairs() const {
  std::vector<std::pair<Node, Node>> out;
  if (!IsMapping()) return out;
  for (uint32_t k = doc_->entry(at_).first; k != kNone;) {
    const uint32_t v = doc_->entry(k).next;
    out.emplace_back(Node(doc_, k), Node(doc_, v));
    k = v == kNone ? kNone : doc_->entry(v).next;
  }
  return out;
}

std::vector<Node> Node::Items() const {
  std::vector<Node> out;
  if (!IsSequence()) return out;
  for (uint32_t i = doc_->entry(at_).first; i != kNone;
       i = doc_->entry(i).next) {
    out.push_back(Node(doc_, i));
  }
  return out;
}

// Appends nodes to a Document in document order, each linked into the
// collection that is open at the time.
class Document::Builder {
 public:
  explicit Builder(Document& doc) : doc_(doc) {}

  // Adds a scalar with `tok` as its token (null for an empty value).
  uint32_t Scalar(fy_token* tok, std::string_view text, bool plain,
                  std::optional<Tag> explicit_tag) {
    Entry e;
    e.kind = Kind::kScalar;
    e.plain = plain;
    e.line = lineOf(tok);
    e.text_at = doc_.texts_.size();
    e.text_len = text.size();
    doc_.texts_.append(text);
    // An empty value has no scalar token and no style worth asking about.
    if (explicit_tag) {
      e.tag = *explicit_tag;
    } else if (tok == nullptr) {
      e.tag = Tag::kNull;
    } else {
      e.tag = plain ? resolvePlain(text) : Tag::kStr;
    }
    return add(e);
  }
  // Adds an empty collection, or another kind of node, and opens it when
  // it is a collection.
  uint32_t Open(Kind kind) {
    Entry e;
    e.kind = kind;
    const uint32_t at = add(e);
    if (kind == Kind::kMapping || kind == Kind::kSequence) {
      open_.push_back({at, Node::kNone, 0});
    }
    return at;
  }
  // Closes the innermost open collection and returns it.
  uint32_t Close() {
    const uint32_t at = open_.back().at;
    open_.pop_back();
    return at;
  }
  // Copies the libfyaml tree below `n`; alias resolution has left none
  // of its nodes an alias and its depth bounded.
  void Copy(fy_node* n) {
    if (n == nullptr) {  // an absent value
      Entry e;
      e.tag = Tag::kNull;
      add(e);
      return;
    }
    if (fy_node_is_scalar(n)) {
      std::optional<Tag> tag;
      size_t len = 0;
      if (const char* t = fy_node_get_tag(n, &len); t != nullptr) {
        for (const auto& [name, resolved] : kCoreTags) {
          if (std::string_view(t, len) == name) tag = resolved;
        }
      }
      len = 0;
      const char* s = fy_node_get_scalar(n, &len);
      Scalar(fy_node_get_scalar_token(n),
             s == nullptr ? std::string_view() : std::string_view(s, len),
             fy_node_get_style(n) == FYNS_PLAIN, tag);
      return;
    }
    void* it = nullptr;
    if (fy_node_is_mapping(n)) {
      Open(Kind::kMapping);
      while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
        Copy(fy_node_pair_key(p));
        Copy(fy_node_pair_value(p));
      }
      Close();
    } else if (fy_node_is_sequence(n)) {
      Open(Kind::kSequence);
      while (fy_node* item = fy_node_sequence_iterate(n, &it)) Copy(item);
      Close();
    } else {
      Open(Kind::kOther);
    }
  }
  // Whether two keys of the mapping at `at` have the same text, or one is
  // not a scalar (libfyaml then judges whether they are the same).
  bool RepeatsKey(uint32_t at) {
    const std::vector<Entry>& all = doc_.entries_;
    keys_.clear();
    for (uint32_t k = all[at].first; k != Node::kNone;) {
      if (all[k].kind != Kind::kScalar) return true;
      keys_.push_back(std::string_view(doc_.texts_)
                          .substr(all[k].text_at, all[k].text_len));
      const uint32_t v = all[k].next;
      k = v == Node::kNone ? Node::kNone : all[v].next;
    }
    std::sort(keys_.begin(), keys_.end());
    return std::adjacent_find(keys_.begin(), keys_.end()) != keys_.end();
  }
  size_t Depth() const { return open_.size(); }
  // Whether the next node added is a key of a mapping.
  bool AtKey() const {
    return !open_.empty() &&
           doc_.entries_[open_.back().at].kind == Kind::kMapping &&
           open_.back().count % 2 == 0;
  }

 private:
  struct Collection {
    uint32_t at;
    uint32_t last;  // last child so far
    uint32_t count;
  };

  uint32_t add(const Entry& e) {
    const auto at = static_cast<uint32_t>(doc_.entries_.size());
    doc_.entries_.push_back(e);
    if (open_.empty()) {
      if (doc_.root_ == Node::kNone) doc_.root_ = at;
      return at;
    }
    Collection& parent = open_.back();
    if (parent.last == Node::kNone) {
      doc_.entries_[parent.at].first = at;
    } else {
      doc_.entries_[parent.last].next = at;
    }
    parent.last = at;
    ++parent.count;
    return at;
  }

  Document& doc_;
  std::vector<Collection> open_;
  std::vector<std::string_view> keys_;  // RepeatsKey's, kept for reuse
};

std::unique_ptr<Document> Document::fromEvents(std::string_view text) {
  auto parser = Parser::Open(text);
  if (!parser) return nullptr;
  fy_parser* p = (*parser)->get();
  std::unique_ptr<Document> doc(new Document());
  doc->entries_.reserve(text.size() / 16);  // about one node a line
  doc->texts_.reserve(text.size());
  Builder b(*doc);
  for (;;) {
    const Event e(p);
    if (!e) return nullptr;  // an error, or the stream ended early
    switch (e->type) {
      case FYET_STREAM_START:
      case FYET_DOCUMENT_START:
        continue;
      case FYET_DOCUMENT_END:
      case FYET_STREAM_END:
        // Only the first document is read: a broken second one cannot
        // fail it.
        if ((*parser)->Failed()) return nullptr;
        return doc;
      case FYET_SCALAR: {
        const fy_event_scalar_data& d = e->scalar;
        if (d.anchor != nullptr || d.tag != nullptr) return nullptr;
        std::string_view s;
        if (d.value != nullptr) {
          const auto t = scalarText(d.value, text);
          if (!t) return nullptr;
          s = *t;
        }
        if (b.AtKey() && s == "<<") return nullptr;  // a merge key
        b.Scalar(
            d.value, s,
            d.value == nullptr || fy_token_scalar_style(d.value) == FYSS_PLAIN,
            std::nullopt);
        continue;
      }
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START: {
        const bool mapping = e->type == FYET_MAPPING_START;
        const fy_token* anchor =
            mapping ? e->mapping_start.anchor : e->sequence_start.anchor;
        const fy_token* tag =
            mapping ? e->mapping_start.tag : e->sequence_start.tag;
        if (anchor != nullptr || tag != nullptr) return nullptr;
        if (b.Depth() >= static_cast<size_t>(kMaxDepth)) return nullptr;
        b.Open(mapping ? Kind::kMapping : Kind::kSequence);
        continue;
      }
      case FYET_MAPPING_END:
        if (b.RepeatsKey(b.Close())) return nullptr;
        continue;
      case FYET_SEQUENCE_END:
        b.Close();
        continue;
      default:  // aliases
        return nullptr;
    }
  }
}

Result<std::unique_ptr<Document>> Document::fromTree(std::string_view text) {
  auto parser = Parser::Open(text);
  if (!parser) return Fail(parser.error());
  fy_document* fyd = (*parser)->LoadDocument();
  std::unique_ptr<Document> doc(new Document());
  if (fyd == nullptr) {
    if ((*parser)->Failed()) return Fail((*parser)->Error());
    return doc;  // no document at all: empty text or only comments
  }
  if (!ExpansionCheck().Fits(fy_document_root(fyd))) {
    return Fail("yaml: document too large after expanding aliases");
  }
  if (fy_document_resolve(fyd) != 0) return Fail((*parser)->Error());
  Builder b(*doc);
  b.Copy(fy_document_root(fyd));
  return doc;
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

Result<std::unique_ptr<Document>> Document::Parse(std::string_view text,
                                                  Reader reader) {
  if (auto st = checkCharacters(text); !st) return Fail(st.error());
  // Most files are plain mappings, sequences and scalars, which the event
  // stream gives at a fraction of the cost of libfyaml's document tree.
  if (reader == Reader::kAny) {
    if (auto doc = fromEvents(text)) return doc;
  }
  return fromTree(text);
}

}  // namespace corvane::config::yaml
