/*
 * Parses small YAML texts and checks what Document and Node report about them. The first test
 * reads each text twice, with the default reader and with the tree forced, and compares error
 * messages or, on success, the strings that dump builds recursively from both roots. The second
 * test parses one-key mappings and checks the type and text of the value. Nodes point into their
 * Document, so each parse result stays in a local variable while its nodes are examined.
 */
#include "internal/config/yaml.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::config::yaml {
namespace {

// Everything the decoder can learn about a node, spelt out.
std::string dump(const Node& n) {
  // A node becomes content/tag@line^line of its first child. "a: 1" gives {'a'p/4@1^0: '1'p/2@1^0,
  // }/4@0^1: a collection has no line of its own, so the first child's stands in, and a scalar has
  // no child, hence ^0.
  std::string out;
  if (n.IsMapping()) {
    out = "{";
    for (const auto& [k, v] : n.Pairs()) out += dump(k) + ": " + dump(v) + ", ";
    out += "}";
  } else if (n.IsSequence()) {
    out = "[";
    for (const Node& item : n.Items()) out += dump(item) + ", ";
    out += "]";
  } else if (n.IsScalar()) {
    // Block scalars also get q, since IsPlain is false for them just as for quoted ones.
    out = "'" + std::string(n.Text()) + "'" + (n.IsPlain() ? "p" : "q");
  } else {
    out = "none";
  }
  return out + "/" + std::to_string(static_cast<int>(n.ResolvedTag())) + "@" +
         std::to_string(n.Line()) + "^" + std::to_string(n.First().Line());
}

// The event stream is read by hand, and handed to libfyaml's document tree
// for what it does not read itself; either way the document (texts, styles,
// tags, lines, structure) and the errors must be those of the tree.
TEST(Document, EventStreamReadsAsTheTreeDoes) {
  const std::string deep_flow =
      "a: " + std::string(300, '[') + std::string(300, ']') + "\n";
  std::string deep_block = "a:\n";
  // Each pass indents one space deeper, so every b is the sole key of the mapping above it and the
  // last one has an empty value.
  for (int i = 1; i <= 300; ++i) {
    deep_block += std::string(static_cast<size_t>(i), ' ') + "b:\n";
  }
  const std::string docs[] = {
      // read from the event stream
      "",
      "# only a comment\n",
      "server:\n  base_url: http://127.0.0.1:8480\n  timeout: 10s\n"
      "ssl:\n  - name: u0001\n    path:\n      full: /out/u0001.pem\n"
      "    service:\n      - name: bench-u0001.service\n        action: none\n",
      "a: b c  d   \nb: x # comment\nc: y\t# tab\nd:   spaced\n",
      "a: grüße ✓\nb: http://h:1/x?y=z#frag\nc: -x\nd: a:b\n",
      "a: {b: c d , e: f}\nb: [x , y,z]\nc: {}\nd: []\n",
      "a: one\n  two\n\n  three\nb: next\n",
      "a:\nb: ~\nc: null\nd: ''\ne: \"\"\n- \n",
      "a: \"q\\tx\\u00e9\"\nb: 'it''s'\nc: |\n  x\n  y\nd: >\n  a\n  b\n",
      "a: 1_000\nb: 0x1F\nc: .5\nd: -.inf\ne: True\nf: yes\ng: 1e3\n",
      "\xef\xbb\xbf"
      "a: b\n",
      "a: b\r\nc: d\r\n",
      "? a\n: b\n? c\n",
      "--- \na: 1\n...\n--- \nb: [\n",
      "- [a, b]\n- {c: d}\n- - e\n  - f\n",
      "a: b\n---\n",
      "a: b#c\nb: x\ty\nc: {d:e}\nd: [one\n two, x]\n",
      "%YAML 1.1\n---\na: b\n",
      // keys whose texts differ: libfyaml's tree does not take them for the
      // same key either
      "1: a\n0x1: b\n1.0: c\n~: d\nnull: e\n",
      deep_block,
      // handed to the tree
      "a: &x 1\nb: *x\n",
      "d: &d {p: 1}\ne: {<<: *d, q: 2}\n",
      "e: {<<: {p: 1}, q: 2}\n",
      "a: !!str 5\nb: !!int \"7\"\nc: !custom x\nd: !!null\n",
      "a: !!map {b: c}\n",
      "a: 1\na: 2\n",
      "a:\n  b: 1\n  b: 2\n",
      "- {a: 1, a: 2}\n",
      "a: 1\n\"a\": 2\n",
      "? \n: a\n? \n: b\n",
      "%TAG ! tag:example.com,2000:\n---\na: !x b\n",
      "[a]: 1\n[a]: 2\n",
      "{a: 1}: x\n",
      deep_flow,
      "{",
      "a: [\n",
      "a: *missing\n",
      "a: &x [*x]\n",
      "a: b\n  c: d\n",
  };
  // Nothing here observes which reader the default parse ended up using, so the grouping of the
  // texts is not itself checked.
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 80));
    auto events = Document::Parse(doc);
    auto tree = Document::Parse(doc, Document::Reader::kTree);
    // Once both outcomes are known to agree, testing tree alone is enough before either error() or
    // the document is accessed.
    ASSERT_EQ(static_cast<bool>(events), static_cast<bool>(tree));
    if (!tree) {
      EXPECT_EQ(events.error().message(), tree.error().message());
      continue;
    }
    EXPECT_EQ(dump((*events)->Root()), dump((*tree)->Root()));
  }
}

TEST(Document, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    std::string text;
    Tag want;
  } cases[] = {
      {"~", Tag::kNull},       {"null", Tag::kNull},  {"Null", Tag::kNull},
      {"NULL", Tag::kNull},    {"nul", Tag::kStr},    {"nulls", Tag::kStr},
      {"~x", Tag::kStr},       {"true", Tag::kBool},  {"False", Tag::kBool},
      {"TRUE", Tag::kBool},    {"yes", Tag::kStr},    {"tRUE", Tag::kStr},
      {"0", Tag::kInt},        {"-12", Tag::kInt},    {"+1_000", Tag::kInt},
      {"0x1F", Tag::kInt},     {"0o17", Tag::kInt},   {"0b101", Tag::kInt},
      {".5", Tag::kFloat},     {"1.", Tag::kFloat},   {"-1e3", Tag::kFloat},
      {"-.inf", Tag::kFloat},  {".NaN", Tag::kFloat}, {"-.nan", Tag::kStr},
      {"-x", Tag::kStr},       {".", Tag::kStr},      {"+x", Tag::kStr},
      {"1_", Tag::kStr},       {"10s", Tag::kStr},    {"name", Tag::kStr},
      {"/etc/ssl", Tag::kStr}, {"0x", Tag::kStr},     {"1.2.3", Tag::kStr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::Parse("k: " + c.text + "\n");
    ASSERT_TRUE(doc) << doc.error().message();
    const auto pairs = (*doc)->Root().Pairs();
    // Must stop the test on a mismatch, because pairs[0] below needs an element.
    ASSERT_EQ(pairs.size(), 1u);
    // Resolving leaves the text as written: "+1_000" is an int yet keeps its sign and underscore.
    EXPECT_EQ(pairs[0].second.Text(), c.text);
    EXPECT_EQ(pairs[0].second.ResolvedTag(), c.want);
  }
  // A key with nothing after it must resolve to null, just as a written ~ does.
  auto empty = Document::Parse("k:\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->Root().Pairs().at(0).second.IsNull());
}

}  // namespace
}  // namespace corvane::config::yaml
