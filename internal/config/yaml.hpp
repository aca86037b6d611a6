// The YAML reader behind the configuration decoder (private to the config
// module): parses the first document of a text with libfyaml and exposes
// the few facts the decoder needs about each node. libfyaml prints nothing;
// its diagnostics become the error text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

struct fy_diag;
struct fy_document;
struct fy_node;
struct fy_parser;

namespace corvane::config::yaml {

// The resolved tag of a scalar under the YAML core schema.
enum class Tag { kNull, kBool, kInt, kFloat, kStr };

// A node of a parsed document; a default Node is an absent (null) value.
// Valid while its Document lives. A node's kind, text and tag are read from
// the parser once, when the Node is made: the decoder asks for them several
// times per value, and each question to the parser walks its token again.
class Node {
 public:
  Node() = default;
  explicit Node(fy_node* n);

  bool IsMapping() const { return kind_ == Kind::kMapping; }
  bool IsSequence() const { return kind_ == Kind::kSequence; }
  bool IsScalar() const { return kind_ == Kind::kScalar; }
  // Plain style: written without quotes and not as a block scalar.
  bool IsPlain() const { return plain_; }
  // Core-schema resolution for scalars: an explicit core tag (!!int, !!str,
  // ...) wins; otherwise quoted and block scalars are strings and plain
  // ones are null (empty, ~, null, Null, NULL), bool, int, float or string
  // by their text. Collections report kStr.
  Tag ResolvedTag() const { return tag_; }
  bool IsNull() const { return tag_ == Tag::kNull; }
  // The scalar's text (empty for collections and empty values).
  std::string_view Text() const { return text_; }
  // The 1-based line where the node starts, or 0 when unknown (empty values
  // and collections, which carry no position of their own).
  int Line() const;

  // The first key of a mapping or the first item of a sequence; a null
  // Node for anything else and for empty collections.
  Node First() const;
  std::vector<std::pair<Node, Node>> Pairs() const;  // of a mapping
  std::vector<Node> Items() const;                   // of a sequence

 private:
  enum class Kind { kNone, kScalar, kMapping, kSequence };

  fy_node* n_ = nullptr;
  Kind kind_ = Kind::kNone;
  bool plain_ = false;
  Tag tag_ = Tag::kNull;
  std::string_view text_;
};

// A plain scalar's value as a YAML number (int forms included), or nullopt.
std::optional<double> FloatValue(std::string_view text);

// One parsed document with anchors, aliases and merge keys resolved.
class Document {
 public:
  // Parses the first document of `text` (which must outlive the Document);
  // later documents are not read. Errors read "yaml: line N: <reason>".
  static Result<std::unique_ptr<Document>> Parse(std::string_view text);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The root node; a null Node when the text holds no document.
  Node Root() const;

 private:
  Document() = default;
  Error diagError() const;

  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  fy_document* doc_ = nullptr;
};

}  // namespace corvane::config::yaml
