// The YAML reader behind the configuration decoder (private to the config
// module): parses the first document of a text with libfyaml and exposes
// the few facts the decoder needs about each node. libfyaml prints nothing;
// its diagnostics become the error text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace corvane::config::yaml {

// The resolved tag of a scalar under the YAML core schema.
enum class Tag { kNull, kBool, kInt, kFloat, kStr };

class Document;

// A node of a parsed document; a default Node is an absent (null) value.
// Valid while its Document lives.
class Node {
 public:
  Node() = default;

  bool IsMapping() const;
  bool IsSequence() const;
  bool IsScalar() const;
  // Plain style: written without quotes and not as a block scalar.
  bool IsPlain() const;
  // Core-schema resolution for scalars: an explicit core tag (!!int, !!str,
  // ...) wins; otherwise quoted and block scalars are strings and plain
  // ones are null (empty, ~, null, Null, NULL), bool, int, float or string
  // by their text. Collections report kStr.
  Tag ResolvedTag() const;
  bool IsNull() const { return ResolvedTag() == Tag::kNull; }
  // The scalar's text (empty for collections and empty values).
  std::string_view Text() const;
  // The 1-based line where the node starts, or 0 when unknown (empty values
  // and collections, which carry no position of their own).
  int Line() const;

  // The first key of a mapping or the first item of a sequence; a null
  // Node for anything else and for empty collections.
  Node First() const;
  std::vector<std::pair<Node, Node>> Pairs() const;  // of a mapping
  std::vector<Node> Items() const;                   // of a sequence

 private:
  friend class Document;
  static constexpr uint32_t kNone = UINT32_MAX;
  Node(const Document* doc, uint32_t at) : doc_(doc), at_(at) {}

  const Document* doc_ = nullptr;
  uint32_t at_ = kNone;
};

// A plain scalar's value as a YAML number (int forms included), or nullopt.
std::optional<double> FloatValue(std::string_view text);

// One parsed document with anchors, aliases and merge keys resolved, held
// as a compact copy of its nodes: what the decoder asks about each node is
// read from the parser once.
class Document {
 public:
  // How a text is read: kAny takes libfyaml's event stream where that
  // suffices and its document tree otherwise; kTree always the tree. Both
  // give the same document and the same errors.
  enum class Reader { kAny, kTree };

  // Parses the first document of `text`; later documents are not read.
  // Errors read "yaml: line N: <reason>".
  static Result<std::unique_ptr<Document>> Parse(std::string_view text,
                                                 Reader reader = Reader::kAny);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The root node; a null Node when the text holds no document.
  Node Root() const { return Node(this, root_); }

 private:
  friend class Node;
  class Builder;
  enum class Kind : uint8_t { kOther, kScalar, kMapping, kSequence };
  struct Entry {
    Kind kind = Kind::kOther;
    bool plain = false;
    Tag tag = Tag::kStr;
    int line = 0;
    size_t text_at = 0;  // in texts_
    size_t text_len = 0;
    uint32_t first = Node::kNone;  // first child; a mapping's alternate
    uint32_t next = Node::kNone;   // key, value, key, ...
  };

  Document() = default;
  // The document from libfyaml's event stream, or null when the text needs
  // what only libfyaml's document tree does (anchors, aliases, merge keys,
  // tags, complex or repeated keys, deep nesting) or is not valid YAML:
  // that path then decides, and words the errors.
  static std::unique_ptr<Document> fromEvents(std::string_view text);
  static Result<std::unique_ptr<Document>> fromTree(std::string_view text);
  const Entry& entry(uint32_t at) const { return entries_[at]; }

  std::vector<Entry> entries_;
  std::string texts_;  // the scalars' texts, one after another
  uint32_t root_ = Node::kNone;
};

}  // namespace corvane::config::yaml
