#include "internal/platform/yaml/yaml.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/platform/yaml/resolve.h"

namespace vorn::platform::yaml {
namespace {

Document mustParse(std::string_view text) {
  auto doc = Parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Text());
  return doc ? std::move(*doc) : Document();
}

std::string parseError(std::string_view text) {
  auto doc = Parse(text);
  return doc ? "no error" : doc.error().Text();
}

TEST(Parse, BuildsTheTreeWithLinesStylesTagsAndAnchors) {
  Document doc = mustParse(
      "a: plain\n"
      "b: 'single'\n"
      "c: |\n"
      "  block\n"
      "d: &x !!int 5\n"
      "e: [*x, {f: g}]\n");
  const Node* root = doc.Root();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->Kind, NodeKind::Mapping);
  ASSERT_EQ(root->Children.size(), 10u);
  EXPECT_EQ(root->Line, 1);
  const Node* plain = root->Children[1];
  EXPECT_EQ(plain->Style, ScalarStyle::Plain);
  EXPECT_EQ(plain->Value, "plain");
  EXPECT_EQ(root->Children[3]->Style, ScalarStyle::Quoted);
  EXPECT_EQ(root->Children[3]->Line, 2);
  EXPECT_EQ(root->Children[5]->Style, ScalarStyle::Block);
  EXPECT_EQ(root->Children[5]->Value, "block\n");
  const Node* five = root->Children[7];
  EXPECT_EQ(five->Tag, "tag:yaml.org,2002:int");
  EXPECT_EQ(five->Anchor, "x");
  EXPECT_EQ(five->Line, 5);
  const Node* seq = root->Children[9];
  ASSERT_EQ(seq->Kind, NodeKind::Sequence);
  ASSERT_EQ(seq->Children.size(), 2u);
  EXPECT_EQ(seq->Children[0]->Kind, NodeKind::Alias);
  EXPECT_EQ(seq->Children[0]->Target, five);
  EXPECT_FALSE(seq->Children[0]->SelfReference);
  EXPECT_EQ(seq->Children[1]->Kind, NodeKind::Mapping);
  EXPECT_EQ(seq->Line, 6);
}

TEST(Parse, EmptyStreamsHaveNoRoot) {
  for (const char* text : {"", "# only a comment\n\n", "\n\n"}) {
    EXPECT_EQ(mustParse(text).Root(), nullptr) << text;
  }
  Document marker = mustParse("---\n");
  const Node* root = marker.Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Kind, NodeKind::Scalar);
  EXPECT_EQ(root->Value, "");
}

TEST(Parse, ReadsOnlyTheFirstDocument) {
  // The second document's syntax error and unknown alias are never read.
  Document doc = mustParse("a: 1\n---\nb: *nowhere\n---\n[unclosed\n");
  ASSERT_NE(doc.Root(), nullptr);
  EXPECT_EQ(doc.Root()->Children.size(), 2u);
  // Two tokens past the first document are scanned, so an error there is
  // reported; one deeper is not.
  EXPECT_EQ(parseError("a: 1\n---\n@x\n"), "yaml: line 3: found character that cannot start any token");
  EXPECT_EQ(parseError("a: 1\n...\n'open\n"), "yaml: line 3: found unexpected end of stream");
  EXPECT_EQ(parseError("a: 1\n--- @\n"), "yaml: line 2: found character that cannot start any token");
  EXPECT_EQ(parseError("a: 1\n---\nb: @\n"), "no error");
  EXPECT_EQ(parseError("---\na: 1\n---\n- [\n"), "no error");
}

TEST(Parse, TabsBeforeAComment) {
  // Tabs then a comment: on the first line and after a value, fine.
  for (const char* text : {"\t# tabbed\na: 1\n", "\xef\xbb\xbf \t# c\na: 1\n", "a: 1\t# c\n", "a:\t# c\n  b: 1\n",
                           "a: 'x'\t# c\n", "a: [1]\t\t# c\n"}) {
    EXPECT_EQ(parseError(text), "no error") << text;
  }
  // As the indentation of a later line, or after a sequence entry, a tab is
  // an error even before a comment.
  EXPECT_EQ(parseError("a: 1\n\t# c\n"), "yaml: line 2: found a tab character that violates indentation");
  EXPECT_EQ(parseError("a: 'x'\n\t# c\n"), "yaml: line 2: found character that cannot start any token");
  EXPECT_EQ(parseError("-\t# c\n  - 1\n"), "yaml: line 1: found character that cannot start any token");
  // The first line's value keeps its text.
  Document doc = mustParse("\t# c\na: \"\tx\"\n");
  EXPECT_EQ(doc.Root()->Children[1]->Value, "\tx");
}

TEST(Parse, SyntaxErrorsNameTheLineAndTheProblem) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a: 1\n b: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"a: 1\nb\nc: 2\n", "yaml: line 2: could not find expected ':'"},
      {"a:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key"},
      {"a: @x\n", "yaml: line 1: found character that cannot start any token"},
      {"a: [1, 2\nb: 3\n", "yaml: line 2: did not find expected ',' or ']'"},
      // At the end of the input the unfinished construct's start is named.
      {"x: 1\na: \"abc\n", "yaml: line 2: found unexpected end of stream"},
      {"a: {b: 1\n\n\n", "yaml: line 1: did not find expected ',' or '}'"},
      {"a: 1\nkey: [\n", "yaml: line 2: did not find expected node content"},
      {"a: 1\nkey: [", "yaml: line 2: did not find expected node content"},
      {"ok: 1\nkey: value\n\tbad: x\n", "yaml: line 3: found a tab character that violates indentation"},
      // Encoding problems carry an offset, from which the line is counted.
      {"a: 1\r\nb: \x01\n", "yaml: line 2: control characters are not allowed"},
      {"a: 1\nb: 2\nc: \xff\n", "yaml: line 3: invalid leading UTF-8 octet"},
      {"%YAML 2.0\n---\na: 1\n", "yaml: line 1: found incompatible YAML document"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text), c.want) << c.text;
}

TEST(Parse, RefusesNestingDeeperThanTenThousand) {
  // libyaml's cost grows with the square of the depth; deep documents are
  // refused before that matters.
  std::string ok = std::string(9999, '[') + std::string(9999, ']');
  EXPECT_TRUE(Parse("x: " + ok).has_value());
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(parseError("x: " + deep), "yaml: line 1: exceeded max depth of 10000");
  // Block collections count too: compact nested sequences, one per "- ".
  std::string entries;
  for (int i = 0; i < 10200; i++) entries += "- ";
  EXPECT_EQ(parseError("a:\n" + entries + "x\n"), "yaml: line 2: exceeded max depth of 10000");
}

TEST(Parse, UnknownAnchor) {
  EXPECT_EQ(parseError("a: *nope\n"), "yaml: unknown anchor 'nope' referenced");
  // An anchor is known only after its definition.
  EXPECT_EQ(parseError("a: *x\nb: &x 1\n"), "yaml: unknown anchor 'x' referenced");
}

TEST(Parse, MarksAliasesInsideTheirOwnAnchor) {
  Document doc = mustParse("a: &a [1, *a]\n");
  const Node* alias = doc.Root()->Children[1]->Children[1];
  EXPECT_TRUE(alias->SelfReference);
}

TEST(Parse, CountsExpandedVisitsWithoutExpanding) {
  // Ten levels of nine aliases each: 9^10 leaves, counted, never walked.
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 10; i++) {
    text += Sprintf("l%d: &l%d [", i, i);
    for (int j = 0; j < 9; j++) text += Sprintf("%s*l%d", j ? ", " : "", i - 1);
    text += "]\n";
  }
  Document doc = mustParse(text);
  const Node* last = doc.Root()->Children.back();
  EXPECT_GT(last->Visits, 3000000000ull);
  EXPECT_GT(last->AliasVisits, last->Visits - 100);
}

TEST(Resolve, PlainScalars) {
  struct Case {
    const char* text;
    ScalarKind kind;
    const char* tag;
  } cases[] = {
      {"", ScalarKind::Null, "!!null"},
      {"~", ScalarKind::Null, "!!null"},
      {"null", ScalarKind::Null, "!!null"},
      {"Null", ScalarKind::Null, "!!null"},
      {"NULL", ScalarKind::Null, "!!null"},
      {"nULL", ScalarKind::Str, "!!str"},
      {"y", ScalarKind::Bool, "!!str"},
      {"OFF", ScalarKind::Bool, "!!str"},
      {"True", ScalarKind::Bool, "!!bool"},
      {"tRUE", ScalarKind::Str, "!!str"},
      {"maybe", ScalarKind::Str, "!!str"},
      {"<<", ScalarKind::Merge, "!!merge"},
      {"12", ScalarKind::Int, "!!int"},
      {"-0x1F", ScalarKind::Int, "!!int"},
      {"0o17", ScalarKind::Int, "!!int"},
      {"017", ScalarKind::Int, "!!int"},
      {"0b1_01", ScalarKind::Int, "!!int"},
      {"1_000", ScalarKind::Int, "!!int"},
      {"09", ScalarKind::Float, "!!float"},
      {"0x", ScalarKind::Str, "!!str"},
      {"_1", ScalarKind::Str, "!!str"},
      {"+", ScalarKind::Str, "!!str"},
      {"3.5", ScalarKind::Float, "!!float"},
      {"-.5", ScalarKind::Float, "!!float"},
      {"1e3", ScalarKind::Float, "!!float"},
      {"1.", ScalarKind::Float, "!!float"},
      {".inf", ScalarKind::Float, "!!float"},
      {"-.Inf", ScalarKind::Float, "!!float"},
      {".NaN", ScalarKind::Float, "!!float"},
      {"1e", ScalarKind::Str, "!!str"},
      {"1.2.3", ScalarKind::Str, "!!str"},
      {"2001-12-14", ScalarKind::Timestamp, "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", ScalarKind::Timestamp, "!!timestamp"},
      {"2001-12-14 21:59:43.10 Z", ScalarKind::Timestamp, "!!timestamp"},
      {"2001-13-14", ScalarKind::Str, "!!str"},
      {"abc", ScalarKind::Str, "!!str"},
  };
  for (const auto& c : cases) {
    Resolved r = ResolvePlain(c.text);
    EXPECT_EQ(r.Kind, c.kind) << c.text;
    EXPECT_EQ(r.Tag, c.tag) << c.text;
  }
}

TEST(Resolve, IntegerValuesAndRange) {
  struct Case {
    const char* text;
    bool fits;
    int64_t value;
  } cases[] = {
      {"0x10", true, 16},
      {"-0x10", true, -16},
      {"+0o17", true, 15},
      {"017", true, 15},
      {"0b101", true, 5},
      {"-0b101", true, -5},
      {"1_2_3_4", true, 1234},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"0xFFFF_FFFF_FFFF_FFFF", false, 0},
  };
  for (const auto& c : cases) {
    Resolved r = ResolvePlain(c.text);
    ASSERT_EQ(r.Kind, ScalarKind::Int) << c.text;
    EXPECT_EQ(r.IntFits, c.fits) << c.text;
    if (c.fits) {
      EXPECT_EQ(r.IntValue, c.value) << c.text;
    }
  }
  // Beyond 64 bits a digit string is a float and a prefixed number text;
  // so is a leading-zero number that is no octal.
  struct Beyond {
    const char* text;
    ScalarKind kind;
  } beyond[] = {
      {"18446744073709551616", ScalarKind::Float},
      {"-9223372036854775809", ScalarKind::Float},
      {"0777777777777777777777777", ScalarKind::Float},
      {"0x1_0000_0000_0000_0000", ScalarKind::Str},
      {"0o7777777777777777777777", ScalarKind::Str},
      {"-0x8000000000000001", ScalarKind::Str},
      {"0b10000000000000000000000000000000000000000000000000000000000000000", ScalarKind::Str},  // 2^64
  };
  for (const auto& b : beyond) EXPECT_EQ(ResolvePlain(b.text).Kind, b.kind) << b.text;
  EXPECT_DOUBLE_EQ(ResolvePlain("0189").FloatValue, 189);
  EXPECT_DOUBLE_EQ(ResolvePlain("1_000.5").FloatValue, 1000.5);
  EXPECT_TRUE(std::isinf(ResolvePlain("1e999").FloatValue));
}

TEST(Resolve, QuotedAndTaggedScalars) {
  Document doc = mustParse(
      "- 'yes'\n"            // quoted: text
      "- !!bool \"yes\"\n"   // explicit tag: resolved by its text
      "- ! 12\n"             // non-specific tag: text
      "- !!float 3\n"        // an integer under !!float is a float
      "- !foo bar\n"         // a tag of its own is kept
      "- !!null anything\n"  // explicit null
      "- !!int abc\n");      // does not fit its tag
  const auto& items = doc.Root()->Children;
  auto resolved = [&](size_t i) { return ResolveScalar(*items[i]); };
  EXPECT_EQ(resolved(0)->Kind, ScalarKind::Str);
  EXPECT_EQ(resolved(1)->Kind, ScalarKind::Bool);
  EXPECT_TRUE(resolved(1)->BoolValue);
  EXPECT_EQ(resolved(2)->Kind, ScalarKind::Str);
  EXPECT_EQ(resolved(3)->Kind, ScalarKind::Float);
  EXPECT_DOUBLE_EQ(resolved(3)->FloatValue, 3.0);
  EXPECT_EQ(resolved(4)->Kind, ScalarKind::Other);
  EXPECT_EQ(resolved(4)->Tag, "!foo");
  EXPECT_EQ(resolved(5)->Kind, ScalarKind::Null);
  auto bad = resolved(6);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "yaml: line 7: cannot decode !!str `abc` as a !!int");
}

// A record of a few fields, decoded the way the configuration decodes its
// sections.
struct Rec {
  bool B = false;
  int64_t I = 0;
  std::string S = "default";
  std::vector<std::string> L{"keep"};
  std::shared_ptr<StringMap> M;
};

struct Decoded {
  Rec rec;
  std::string error;  // empty on success
  bool stored = false;
};

Decoded decode(std::string_view text, Rec start = {}) {
  Decoded out{std::move(start), "", false};
  auto doc = Parse(text);
  if (!doc) {
    out.error = doc.error().Text();
    return out;
  }
  Decoder d;
  Rec& r = out.rec;
  out.stored = d.Record(doc->Root(), "test.Rec", [&](const std::string& key, const Node* v) {
    if (key == "b") return d.Bool(v, r.B), true;
    if (key == "i") return d.Int64(v, r.I), true;
    if (key == "s") return d.String(v, r.S), true;
    if (key == "l") return d.StringList(v, r.L), true;
    if (key == "m") return d.Map(v, r.M), true;
    return false;
  });
  out.error = d.Finish().Text();
  return out;
}

TEST(Decoder, SetsOnlyPresentKnownKeysLastDuplicateWins) {
  Decoded d = decode("i: 1\nunknown: [x, {y: z}]\nI: 9\ni: 2\n");
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.rec.I, 2);
  EXPECT_EQ(d.rec.S, "default");
  EXPECT_FALSE(d.rec.B);
}

TEST(Decoder, ScalarsByFieldType) {
  EXPECT_TRUE(decode("b: yes").rec.B);
  EXPECT_TRUE(decode("b: !!bool 'on'").rec.B);
  EXPECT_EQ(decode("i: 3000.9").rec.I, 3000);
  EXPECT_EQ(decode("i: -3000.9").rec.I, -3000);
  EXPECT_EQ(decode("i: !!float 7").rec.I, 7);
  EXPECT_EQ(decode("i: -9223372036854775808").rec.I, INT64_MIN);
  EXPECT_EQ(decode("i: -9223372036854775808.0").rec.I, INT64_MIN);
  EXPECT_EQ(decode("s: 123").rec.S, "123");
  EXPECT_EQ(decode("s: yes").rec.S, "yes");
  EXPECT_EQ(decode("s: 0x10").rec.S, "0x10");
  EXPECT_EQ(decode("s: !foo bar").rec.S, "bar");
  EXPECT_EQ(decode("s: \"a\\tb\"").rec.S, "a\tb");
  EXPECT_EQ(decode("s: >\n  folded\n  text\n").rec.S, "folded text\n");
  EXPECT_EQ(decode("s: 'null'").rec.S, "null");
}

TEST(Decoder, NullsResetToZero) {
  Rec start;
  start.B = true;
  start.I = 5;
  start.M = std::make_shared<StringMap>();
  for (const char* null : {"", "~", "null", "Null", "NULL", "!!null x"}) {
    std::string text = Sprintf("b: %s\ni: %s\ns: %s\nl: %s\nm: %s\n", null, null, null, null, null);
    Decoded d = decode(text, start);
    EXPECT_EQ(d.error, "") << null;
    EXPECT_FALSE(d.rec.B) << null;
    EXPECT_EQ(d.rec.I, 0) << null;
    EXPECT_EQ(d.rec.S, "") << null;
    EXPECT_TRUE(d.rec.L.empty()) << null;
    EXPECT_EQ(d.rec.M, nullptr) << null;
  }
  // A null record, or none at all, leaves the record alone.
  for (const char* text : {"", "~", "--- \n", "Null"}) {
    Decoded d = decode(text, start);
    EXPECT_EQ(d.error, "") << text;
    EXPECT_FALSE(d.stored) << text;
    EXPECT_EQ(d.rec.I, 5) << text;
  }
}

TEST(Decoder, ListsAreReplacedAndMapsExtended) {
  Rec start;
  start.M = std::make_shared<StringMap>(StringMap{{".a", "1"}, {".b", "2"}});
  auto shared = start.M;
  Decoded d = decode("l: [x, ~, 3, {no: list}, y]\nm: {.b: two, 5: ~, ~: empty-key}\n", start);
  EXPECT_EQ(d.error, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string");
  EXPECT_EQ(d.rec.L, (std::vector<std::string>{"x", "", "3", "y"}));
  EXPECT_EQ(d.rec.M, shared);  // the same map object, extended
  EXPECT_EQ(*shared, (StringMap{{"", "empty-key"}, {".a", "1"}, {".b", "two"}, {"5", ""}}));
  // A map is made only when the field holds none.
  Decoded fresh = decode("m: {k: v}\n");
  ASSERT_NE(fresh.rec.M, nullptr);
  EXPECT_EQ(*fresh.rec.M, (StringMap{{"k", "v"}}));
}

TEST(Decoder, MismatchesAreCollectedInDocumentOrder) {
  Decoded d = decode(
      "b: 'yes'\n"
      "i: abc\n"
      "s: [1]\n"
      "l: scalar\n"
      "m: [a]\n"
      "b: 1\n"
      "i: 2001-12-14\n"
      "i: 9223372036854775808\n"
      "i: .inf\n"
      "i: true\n"
      "i: !foo 1\n"
      "l: !custom {a: b}\n"
      "s: ok\n"
      "m: {[k]: v, {k: v}: w, k: [v]}\n");
  EXPECT_EQ(d.error,
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `yes` into bool\n"
            "  line 2: cannot unmarshal !!str `abc` into int64\n"
            "  line 3: cannot unmarshal !!seq into string\n"
            "  line 4: cannot unmarshal !!str `scalar` into []string\n"
            "  line 5: cannot unmarshal !!seq into map[string]string\n"
            "  line 6: cannot unmarshal !!int `1` into bool\n"
            "  line 7: cannot unmarshal !!timestamp `2001-12-14` into int64\n"
            "  line 8: cannot unmarshal !!int `9223372...` into int64\n"
            "  line 9: cannot unmarshal !!float `.inf` into int64\n"
            "  line 10: cannot unmarshal !!bool `true` into int64\n"
            "  line 11: cannot unmarshal !foo `1` into int64\n"
            "  line 12: cannot unmarshal !custom into []string\n"
            "  line 14: cannot unmarshal !!seq into string\n"
            "  line 14: cannot unmarshal !!map into string\n"
            "  line 14: cannot unmarshal !!seq into string");
  // Mismatched fields keep their values; the others are stored.
  EXPECT_EQ(d.rec.S, "ok");
  EXPECT_EQ(d.rec.L, std::vector<std::string>{"keep"});
}

TEST(Decoder, ValueCutting) {
  struct Case {
    const char* value;
    const char* shown;
  } cases[] = {
      {"abcdefghij", "abcdefghij"},   // 10: whole
      {"abcdefghijk", "abcdefg..."},  // 11: cut
      {"ééééééééééé", "ééééééé..."},  // characters, not bytes
      {"éééééééééé", "éééééééééé"},
  };
  for (const auto& c : cases) {
    Decoded d = decode(Sprintf("b: %s\n", c.value));
    EXPECT_EQ(d.error, Sprintf("yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `%s` into bool", c.shown));
  }
  // A record in the place of a scalar, and a scalar as the record.
  EXPECT_EQ(decode("[1, 2]").error, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into test.Rec");
  EXPECT_EQ(decode("hello").error, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into test.Rec");
}

TEST(Decoder, FatalErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"i: !!int abc\n", "yaml: line 1: cannot decode !!str `abc` as a !!int"},
      {"s: !!bool 1\n", "yaml: line 1: cannot decode !!int `1` as a !!bool"},
      {"<<: 5\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"<<: [{i: 1}, 5]\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"a: &a [1]\n<<: *a\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"<<:\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"&a {i: 1, <<: *a}\n", "yaml: anchor 'a' value contains itself"},
      {"l: &a [x, *a]\n", "yaml: anchor 'a' value contains itself"},
      {"m: &a {k: *a}\n", "yaml: anchor 'a' value contains itself"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text).error, c.want) << c.text;
  // A cycle in a value nobody reads is skipped with it.
  EXPECT_EQ(decode("x: &a [*a]\ni: 1\n").error, "");
}

TEST(Decoder, MergeKeys) {
  // Own keys win over merged ones, wherever the merge key stands; of merged
  // mappings the earlier wins; merges nest.
  Decoded d = decode(
      "base: &base {i: 1, s: base, b: true}\n"
      "over: &over {s: over, l: [over], <<: {m: {k: nested}}}\n"
      "i: 2\n"
      "<<: [*over, *base]\n");
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.rec.I, 2);
  EXPECT_EQ(d.rec.S, "over");
  EXPECT_TRUE(d.rec.B);
  EXPECT_EQ(d.rec.L, std::vector<std::string>{"over"});
  ASSERT_NE(d.rec.M, nullptr);
  EXPECT_EQ(d.rec.M->at("k"), "nested");
  // An overridden merged value is not decoded, so its mismatch is not one.
  EXPECT_EQ(decode("<<: {i: abc}\ni: 3\n").error, "");
  // A quoted << is an ordinary key; !!merge makes one.
  EXPECT_EQ(decode("'<<': {i: 4}\n").rec.I, 0);
  EXPECT_EQ(decode("!!merge <<: {i: 4}\n").rec.I, 4);
  // Merges into a map field.
  Decoded m = decode("t: &t {a: '1', b: '2'}\nm: {<<: *t, b: three}\n");
  ASSERT_NE(m.rec.M, nullptr);
  EXPECT_EQ(*m.rec.M, (StringMap{{"a", "1"}, {"b", "three"}}));
  // Mismatches inside merged values are reported at the values' lines.
  EXPECT_EQ(decode("t: &t {b: maybe}\ni: x\n<<: *t\n").error,
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `maybe` into bool\n"
            "  line 2: cannot unmarshal !!str `x` into int64");
}

TEST(Decoder, LongMergeChainsAreRefused) {
  // Each mapping merges the one before it; the chain is deeper than the
  // document, and the alias guard alone would let it pass.
  std::string text = "m0: &m0 {i: 1}\n";
  for (int i = 1; i <= 1100; i++) text += Sprintf("m%d: &m%d {<<: *m%d, s%d: x}\n", i, i, i - 1, i);
  text += "<<: *m1100\n";
  // Reported at the mapping where the thousandth merge begins.
  EXPECT_EQ(decode(text).error, "yaml: line 102: merge keys nested more than 1000 deep");
}

std::string laughs(const char* leaf, const char* open, const char* close, int levels) {
  std::string text = Sprintf("l0: &l0 %s\n", leaf);
  for (int i = 1; i <= levels; i++) {
    text += Sprintf("l%d: &l%d %s", i, i, open);
    for (int j = 0; j < 9; j++) text += Sprintf("%s*l%d", j ? ", " : "", i - 1);
    text += Sprintf("%s\n", close);
  }
  return text;
}

TEST(Decoder, AliasBombs) {
  // The classic: nested lists of aliases, under keys that nobody reads.
  EXPECT_EQ(decode(laughs("[lol, lol, lol, lol, lol, lol, lol, lol, lol]", "[", "]", 9)).error,
            "yaml: document contains excessive aliasing");
  // Through merge keys, which do get decoded.
  EXPECT_EQ(decode(laughs("{i: 1}", "{<<: [", "]}", 9) + "<<: *l9\n").error,
            "yaml: document contains excessive aliasing");
  // A list field fed through aliases.
  EXPECT_EQ(decode(laughs("[lol, lol, lol, lol, lol, lol, lol, lol, lol]", "[", "]", 9) + "l: *l9\n").error,
            "yaml: document contains excessive aliasing");
  // Ordinary reuse of anchors is fine.
  std::string reuse = "t: &t {s: x}\n";
  for (int i = 0; i < 200; i++) reuse += Sprintf("k%d: *t\n", i);
  reuse += "<<: *t\n";
  Decoded d = decode(reuse);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.rec.S, "x");
}

}  // namespace
}  // namespace vorn::platform::yaml
