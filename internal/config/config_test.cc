/*
 * Pins down how YAML text becomes a configuration and what the caller reads when it can't. One
 * group of tests hands literal text to DecodeConfig through small helpers that return a
 * configuration, an error text or a list of warnings; the other goes through ReadConfig with real
 * files in a temporary directory that is made the working directory. Both groups fall back on one
 * written-out set of defaults to tell an untouched field from a decoded one. Error and warning
 * texts are compared whole, line numbers included, so a change of wording in the decoder has to be
 * made here as well.
 */
#include "internal/config/config.h"

#include "internal/config/suggest.h"
#include "internal/platform/fspath/fspath.h"
#include "internal/platform/testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace vorn::config {
namespace {

using Strings = std::vector<std::string>;

// Records a failure and still returns a usable configuration, the defaults, so a caller can go on
// dereferencing the sections and a table loop reaches its remaining cases. ASSERT would not
// compile here because it needs a function that returns void.
std::shared_ptr<Config> mustDecode(std::string_view text) {
  auto r = DecodeConfig(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().Text());
  return r ? *r : GetDefaultConfig();
}

// A document that decodes yields "no error", so a case that should have failed shows up as an
// ordinary text mismatch with both sides printed.
std::string decodeError(std::string_view text) {
  auto r = DecodeConfig(text);
  return r ? "no error" : r.error().Text();
}

// The four records that hold a Common.
std::vector<const Common*> commons(const Config& c) {
  // The pointers lead into `c` itself, so they last only as long as it does. Serve, Build and Run
  // are dereferenced without a check; callers assert first that they are set.
  return {&c.Common, &c.Serve->Common, &c.Build->Common, &c.Run->Common};
}

// The default Loader is an empty map, not a null pointer; null is a separate state that `loader:
// ~` produces.
void expectDefaultCommon(const Common& c) {
  EXPECT_FALSE(c.Minify);
  EXPECT_FALSE(c.MinifyWhitespace);
  EXPECT_FALSE(c.MinifyIdentifiers);
  EXPECT_TRUE(c.Bundle);
  EXPECT_TRUE(c.Sourcemap);
  EXPECT_EQ(c.Platform, "browser");
  EXPECT_EQ(c.Format, "esm");
  EXPECT_EQ(c.Outdir, "public");
  EXPECT_EQ(c.JSX, "automatic");
  EXPECT_EQ(c.JSXFactory, "React.createElement");
  EXPECT_EQ(c.JSXImportSource, "");
  // ASSERT keeps the next line from dereferencing null. It leaves this function only: the caller
  // carries on with the next record.
  ASSERT_NE(c.Loader, nullptr);
  EXPECT_TRUE(c.Loader->empty());
  EXPECT_TRUE(c.External.empty());
  EXPECT_EQ(c.EntryNames, "");
  EXPECT_EQ(c.AssetNames, "");
  EXPECT_EQ(c.ChunkNames, "");
  EXPECT_FALSE(c.Splitting);
  EXPECT_EQ(c.PublicPath, "");
}

void expectDefaults(const Config& c) {
  // This has to come before commons(), which dereferences three of the sections.
  ASSERT_TRUE(c.Serve && c.Build && c.Run && c.Watch);
  for (const Common* common : commons(c)) {
    expectDefaultCommon(*common);
    // Pointers are compared, not contents, so four equal but separate maps would fail here.
    EXPECT_EQ(common->Loader, c.Common.Loader);  // one map for all four
  }
  EXPECT_EQ(c.Serve->Html, "public/index.html");
  EXPECT_EQ(c.Serve->Port, 1234);
  EXPECT_EQ(c.Run->Runtime, "node");
  EXPECT_EQ(c.Watch->Paths, Strings{"src/**/*.{ts,tsx,js,jsx}"});
}

// Changes the build record and then looks at the top-level one: the list there must stay empty,
// while the loader entry must appear.
TEST(Defaults, HoldTheTableValuesAndOneLoaderMap) {
  auto c = GetDefaultConfig();
  expectDefaults(*c);
  // The External lists are independent; the loader map is not.
  c->Build->Common.External.push_back("x");
  // Written through Build and read back through the top-level record below, which works only
  // because both hold the same map.
  c->Build->Common.Loader->emplace(".png", "file");
  EXPECT_TRUE(c->Common.External.empty());
  EXPECT_EQ(c->Common.Loader->at(".png"), "file");
  // Every call makes a new configuration.
  EXPECT_NE(GetDefaultConfig()->Common.Loader, c->Common.Loader);
}

TEST(Decode, EmptyAndNullDocumentsGiveTheDefaults) {
  // No content at all and an explicit null root count as the same thing. A root of another kind,
  // such as `just text` or a list, is an error instead; MismatchErrors covers that.
  for (const char* text : {"", "# only comments\n\n# here\n", "\n", "~\n", "null", "NULL\n", "---\n", "--- ~\n...\n"}) {
    expectDefaults(*mustDecode(text));
  }
}

// The order of precedence is a section's own value, then the top-level one, then the default,
// wherever the keys stand in the text. Scalars and lists are replaced whole, while loader and
// define entries are merged key by key.
TEST(Decode, Layering) {
  struct Case {
    const char* name;
    const char* text;
    // Runs only after the loop below has asserted that the four sections are set, so the lambdas
    // dereference them without checking.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"top-level common key reaches every record", "bundle: false\n",
       [](const Config& c) {
         // Bundle defaults to true, so a false in each record proves that the value arrived there.
         EXPECT_FALSE(c.Common.Bundle);
         EXPECT_FALSE(c.Serve->Common.Bundle);
         EXPECT_FALSE(c.Build->Common.Bundle);
         EXPECT_FALSE(c.Run->Common.Bundle);
       }},
      {"key inside a section: that section only", "serve: {minify: true}\n",
       [](const Config& c) {
         EXPECT_TRUE(c.Serve->Common.Minify);
         EXPECT_FALSE(c.Common.Minify);
         EXPECT_FALSE(c.Build->Common.Minify);
         EXPECT_FALSE(c.Run->Common.Minify);
       }},
      {"naming keys layer like the others",
       "entryNames: '[name]-[hash]'\nchunkNames: c/[hash]\nassetNames: a/[name]\npublicPath: /static\n"
       "build: {splitting: true, entryNames: '[dir]/[name]-[hash]'}\n",
       [](const Config& c) {
         // Build is left out of this loop because it writes its own entryNames and splitting.
         for (const Common* s : std::vector<const Common*>{&c.Common, &c.Serve->Common, &c.Run->Common}) {
           EXPECT_EQ(s->EntryNames, "[name]-[hash]");
           EXPECT_FALSE(s->Splitting);
         }
         // Build overrides one inherited name and keeps the other three values, so a section is
         // layered key by key and doesn't replace the whole record.
         const Common& b = c.Build->Common;
         EXPECT_EQ(b.EntryNames, "[dir]/[name]-[hash]");
         EXPECT_TRUE(b.Splitting);
         EXPECT_EQ(b.ChunkNames, "c/[hash]");
         EXPECT_EQ(b.AssetNames, "a/[name]");
         EXPECT_EQ(b.PublicPath, "/static");
       }},
      {"section wins over top level", "outdir: top\nrun:\n  outdir: run\n",
       [](const Config& c) {
         EXPECT_EQ(c.Run->Common.Outdir, "run");
         EXPECT_EQ(c.Common.Outdir, "top");
         EXPECT_EQ(c.Serve->Common.Outdir, "top");
         EXPECT_EQ(c.Build->Common.Outdir, "top");
       }},
      {"section wins wherever it stands", "build:\n  platform: node\nplatform: neutral\n",
       [](const Config& c) {
         // The section comes first in the text here. A single pass in document order that copied
         // top-level values down would overwrite node with neutral.
         EXPECT_EQ(c.Build->Common.Platform, "node");
         EXPECT_EQ(c.Common.Platform, "neutral");
       }},
      {"top-level port", "port: 8080\n", [](const Config& c) { EXPECT_EQ(c.Serve->Port, 8080); }},
      {"serve port wins", "port: 8080\nserve:\n  port: 3000\n",
       [](const Config& c) { EXPECT_EQ(c.Serve->Port, 3000); }},
      {"top-level html", "html: index.tmpl\n", [](const Config& c) { EXPECT_EQ(c.Serve->Html, "index.tmpl"); }},
      {"top-level runtime", "runtime: bun\n", [](const Config& c) { EXPECT_EQ(c.Run->Runtime, "bun"); }},
      {"run runtime wins", "runtime: bun\nrun: {runtime: deno}\n",
       [](const Config& c) { EXPECT_EQ(c.Run->Runtime, "deno"); }},
      {"packages default", "", [](const Config& c) { EXPECT_EQ(c.Run->Packages, "external"); }},
      {"run packages", "run: {packages: bundle}\n", [](const Config& c) { EXPECT_EQ(c.Run->Packages, "bundle"); }},
      // Only the run section's own platform counts for a run; the top
      // level's is the page's, whatever the layering copies.
      {"no platform for the run", "platform: browser\n",
       [](const Config& c) {
         // Common.Platform can't tell whether the run section named a platform, since browser is
         // copied down from the top level and is the default too. PlatformWritten carries that
         // fact separately.
         EXPECT_FALSE(c.Run->PlatformWritten);
         EXPECT_EQ(c.Run->Common.Platform, "browser");
       }},
      {"the run section's platform", "platform: browser\nrun:\n  platform: neutral\n",
       [](const Config& c) {
         EXPECT_TRUE(c.Run->PlatformWritten);
         EXPECT_EQ(c.Run->Common.Platform, "neutral");
       }},
      {"a platform merged into the run section", "base: &b {platform: browser}\nrun: {<<: *b}\n",
       [](const Config& c) { EXPECT_TRUE(c.Run->PlatformWritten); }},
      {"another section's platform", "build: {platform: node}\nrun: {runtime: bun}\nrun2: {platform: x}\n",
       [](const Config& c) { EXPECT_FALSE(c.Run->PlatformWritten); }},
      {"top-level paths", "paths: [a/*.ts]\n", [](const Config& c) { EXPECT_EQ(c.Watch->Paths, Strings{"a/*.ts"}); }},
      {"watch paths win", "paths: [a]\nwatch:\n  paths: [b, c]\n",
       [](const Config& c) {
         EXPECT_EQ(c.Watch->Paths, (Strings{"b", "c"}));
       }},
      {"common key inside watch goes nowhere", "watch: {minify: true, port: 1}\n",
       [](const Config& c) {
         // The misplaced keys are dropped; they neither rise to the top level nor reach serve,
         // whose port stays at its default 1234.
         EXPECT_FALSE(c.Common.Minify);
         EXPECT_FALSE(c.Serve->Common.Minify);
         EXPECT_EQ(c.Serve->Port, 1234);
       }},
      {"section keys belong to their section", "serve: {runtime: bun}\nrun: {port: 1, html: x}\n",
       [](const Config& c) {
         // A key that is read at the top level on behalf of one section is still ignored inside
         // another: serve's runtime doesn't reach run, and run's port and html don't reach serve.
         EXPECT_EQ(c.Run->Runtime, "node");
         EXPECT_EQ(c.Serve->Port, 1234);
         EXPECT_EQ(c.Serve->Html, "public/index.html");
       }},
      {"lists are replaced per record", "external: [top]\nbuild:\n  external: [own]\n",
       [](const Config& c) {
         // The section's list replaces the inherited one, giving [own] and not [top, own].
         EXPECT_EQ(c.Build->Common.External, Strings{"own"});
         EXPECT_EQ(c.Serve->Common.External, Strings{"top"});
         EXPECT_EQ(c.Run->Common.External, Strings{"top"});
         EXPECT_EQ(c.Common.External, Strings{"top"});
       }},
      {"loader entries of a section reach all four", "build:\n  loader:\n    .png: file\n",
       [](const Config& c) {
         // Follows from the shared map: build writes into the one that the other records also
         // point to.
         for (const Common* m : commons(c)) {
           ASSERT_NE(m->Loader, nullptr);
           EXPECT_EQ(*m->Loader, (LoaderMap{{".png", "file"}}));
         }
       }},
      {"loader entries add up, later equal keys replace", "loader: {.a: js, .b: ts}\nserve: {loader: {.b: css}}\n",
       [](const Config& c) {
         // Serve's `.b: css` replaces `.b: ts` in the shared map, so even the top-level record
         // sees css, while `.a` stays as it was.
         EXPECT_EQ(*c.Common.Loader, (LoaderMap{{".a", "js"}, {".b", "css"}}));
       }},
      {"a null loader drops the map for each record it reaches", "loader: ~\nbuild: {loader: {.png: file}}\n",
       [](const Config& c) {
         // The top-level null clears the pointer in each record. Build's entries then need a new
         // map, which build alone holds, so the sharing is gone and the others remain null.
         EXPECT_EQ(c.Common.Loader, nullptr);
         EXPECT_EQ(c.Serve->Common.Loader, nullptr);
         ASSERT_NE(c.Build->Common.Loader, nullptr);
         EXPECT_EQ(*c.Build->Common.Loader, (LoaderMap{{".png", "file"}}));
       }},
      {"define entries layer per key; each section keeps its own map",
       "define: {A: '\"top\"', B: false}\nbuild: {define: {B: '\"build\"', C: 1}}\n",
       [](const Config& c) {
         // A starts at the top level, B is replaced and C is added. Values are kept as text, so
         // the number 1 becomes "1" and false becomes "false".
         EXPECT_EQ(*c.Build->Common.Define, (DefineMap{{"A", "\"top\""}, {"B", "\"build\""}, {"C", "1"}}));
         EXPECT_EQ(*c.Serve->Common.Define, (DefineMap{{"A", "\"top\""}, {"B", "false"}}));
         EXPECT_EQ(*c.Run->Common.Define, *c.Serve->Common.Define);
         // The contents are equal but the pointers must differ: unlike loader, a define entry
         // written in one section must not show up in another.
         EXPECT_NE(c.Run->Common.Define, c.Serve->Common.Define);
       }},
      {"inlineLimit: top level, a section's own, null for the default again",
       "inlineLimit: 2048\nbuild: {inlineLimit: 0}\nrun: {inlineLimit: ~}\n",
       [](const Config& c) {
         // Zero is a written value and differs from nullopt, so code that asks whether a limit was
         // given must test the optional and not the number. Run's null takes back the inherited
         // 2048.
         EXPECT_EQ(c.Build->Common.InlineLimit, 0);
         EXPECT_EQ(c.Serve->Common.InlineLimit, 2048);
         EXPECT_EQ(c.Run->Common.InlineLimit, std::nullopt);
         EXPECT_EQ(GetDefaultConfig()->Build->Common.InlineLimit, std::nullopt);
       }},
      {"envPrefix: a text or a list, a section's own, null for the whole environment again",
       "envPrefix: PUBLIC_\nbuild: {envPrefix: [VITE_, APP_]}\nrun: {envPrefix: ~}\n",
       [](const Config& c) {
         // A single text becomes a list of one element. The field is optional so that "not
         // restricted" can be told from a list.
         EXPECT_EQ(c.Serve->Common.EnvPrefix, Strings{"PUBLIC_"});
         EXPECT_EQ(c.Build->Common.EnvPrefix, (Strings{"VITE_", "APP_"}));
         EXPECT_EQ(c.Run->Common.EnvPrefix, std::nullopt);
         EXPECT_EQ(GetDefaultConfig()->Build->Common.EnvPrefix, std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    // The lambdas' own failure messages don't name the case, so the trace adds it.
    SCOPED_TRACE(c.name);
    // If decoding fails, the check still runs, against the defaults, and may add failures that
    // only follow from the first one.
    auto cfg = mustDecode(c.text);
    ASSERT_TRUE(cfg->Serve && cfg->Build && cfg->Run && cfg->Watch);
    c.check(*cfg);
  }
}

// The file `vorn init` writes, as init embeds it: it decodes without a
// warning into what the scaffold promises.
TEST(Decode, TheScaffoldsFile) {
  // VORN_SOURCE_DIR must be defined by the build as a string literal, since it is joined to the
  // path at compile time. The file is read from the source tree, so editing the scaffold means
  // checking the values expected here.
  auto text = platform::fspath::ReadFile(VORN_SOURCE_DIR "/internal/vorn/embed/vorn.yml");
  ASSERT_TRUE(text) << text.error().Text();
  std::vector<Warning> warnings;
  auto r = DecodeConfig(*text, &warnings);
  ASSERT_TRUE(r) << r.error().Text();
  // The streamed message is evaluated only when the expectation fails, so front() isn't called on
  // an empty vector.
  EXPECT_TRUE(warnings.empty()) << warnings.front().Text;
  const auto& c = *r;
  EXPECT_EQ(c->Common.Format, "esm");
  EXPECT_EQ(c->Watch->Paths, (Strings{"src/**/*.{ts,tsx,js,jsx,css,scss,html}", "public/index.html"}));
  EXPECT_TRUE(c->Build->Common.Minify && c->Build->Common.MinifyWhitespace && c->Build->Common.MinifyIdentifiers);
  EXPECT_FALSE(c->Build->Common.Sourcemap);
  EXPECT_FALSE(c->Serve->Common.Minify);
  EXPECT_TRUE(c->Serve->Common.Sourcemap);
  EXPECT_EQ(c->Run->Runtime, "bun");
  EXPECT_FALSE(c->Run->Common.Sourcemap);
  EXPECT_TRUE(c->Common.Sourcemap);
  EXPECT_EQ(c->Serve->Port, 1234);
}

// One document gathers the rules for single values. The type of the receiving field decides how a
// plain word is read, which is why `yes` is a boolean for one key and text for another.
TEST(Decode, KeysAndScalars) {
  auto c = mustDecode(
      "minify: yes\n"
      "minifyWhitespace: On\n"
      "Minify: false\n"  // keys match with case: skipped
      "MINIFYIDENTIFIERS: true\n"
      "unknown: {deep: [1, 2]}\n"
      "outdir: 123\n"
      "entryNames: yes\n"
      "format: 'cjs'\n"
      "jsx: ~\n"
      "jsxFactory: \"h\"\n"
      "jsxImportSource: |\n"
      "  preact\n"
      "port: 0x10\n"
      "sourcemap: off\n"
      "sourcemap: Y\n");  // a repeated key: the last one counts
  // Were keys matched without case, the later `Minify: false` would have turned this off.
  EXPECT_TRUE(c->Common.Minify);
  EXPECT_TRUE(c->Common.MinifyWhitespace);
  EXPECT_FALSE(c->Common.MinifyIdentifiers);
  // An unquoted number going into a text field keeps its spelling.
  EXPECT_EQ(c->Common.Outdir, "123");
  EXPECT_EQ(c->Common.EntryNames, "yes");
  EXPECT_EQ(c->Common.Format, "cjs");
  // Null empties a text field and doesn't bring back the default, which would be "automatic".
  EXPECT_EQ(c->Common.JSX, "");
  EXPECT_EQ(c->Common.JSXFactory, "h");
  // The `|` block style keeps the final line break, so it becomes part of the value.
  EXPECT_EQ(c->Common.JSXImportSource, "preact\n");
  EXPECT_TRUE(c->Common.Sourcemap);
  EXPECT_EQ(c->Serve->Port, 16);
}

// Fractions are cut toward zero, so -3000.9 gives -3000 and .5 gives 0. Null gives 0 and not the
// default 1234. Decoding applies no port range: -1 and INT64_MAX both pass through unchanged. As
// for the octal forms, 0755 is 7*64 + 5*8 + 5 = 493, whereas 0189.5 can't be octal and is read as
// 189.5, then cut to 189.
TEST(Decode, PortForms) {
  struct Case {
    const char* value;
    int64_t port;
  } cases[] = {
      {"8080", 8080},
      {"+80", 80},
      {"-1", -1},
      {"0x10", 16},
      {"0o17", 15},
      {"017", 15},
      {"0b1010", 10},
      {"1_234", 1234},
      {"3000.9", 3000},
      {"-3000.9", -3000},
      {"1e3", 1000},
      {".5", 0},
      {"!!int '42'", 42},
      {"~", 0},
      {"9223372036854775807", INT64_MAX},
      // A leading zero is octal; with an 8 or 9 it is a float.
      {"0755", 493},
      {"-010", -8},
      {"09", 9},
      {"0189.5", 189},
  };
  for (const auto& c : cases) {
    auto cfg = mustDecode(Sprintf("port: %s\n", c.value));
    EXPECT_EQ(cfg->Serve->Port, c.port) << c.value;
  }
}

TEST(Decode, MismatchErrors) {
  // The large numbers sit on type boundaries. 9223372036854775808 is one more than INT64_MAX but
  // still fits 64 unsigned bits, so it is tagged !!int; 18446744073709551616 is 2^64 and becomes
  // !!float. Neither fits the field.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"port: abc\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int64"},
      {"minify: \"yes\"\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `yes` into bool"},
      {"a: 1\nport: 2001-12-14\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!timestamp `2001-12-14` into int64"},
      {"port: 9223372036854775808\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"port: 1e19\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1e19` into int64"},
      // Beyond 64 bits: a digit string is a float, a prefixed number text.
      {"port: 18446744073709551616\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1844674...` into int64"},
      {"port: 0x10000000000000000\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `0x10000...` into int64"},
      {"port: 0999999999999999999999\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `0999999...` into int64"},
      // Only true and false are booleans outside a boolean field.
      {"port: yes\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `yes` into int64"},
      {"port: Off\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `Off` into int64"},
      {"port: TRUE\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `TRUE` into int64"},
      {"port: !!bool yes\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `yes` into int64"},
      {"external: on\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `on` into []string"},
      {"serve: n\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `n` into config.ServeConfig"},
      {"external: react\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `react` into []string"},
      {"inlineLimit: 4kb\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `4kb` into int64"},
      {"envPrefix: [a, [b]]\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"define: [A]\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into map[string]string"},
      {"external: {a: b}\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into []string"},
      {"loader: [a]\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into map[string]string"},
      {"outdir:\n  - a\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {"splitting: esm\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `esm` into bool"},
      {"entryNames: [a]\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"build:\n  publicPath: {a: b}\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string"},
      {"serve: 5\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into config.ServeConfig"},
      {"build: [a]\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.BuildConfig"},
      {"run: fast\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `fast` into config.RunConfig"},
      {"watch: 'src'\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `src` into config.WatchConfig"},
      // A document that is not a mapping fails in the first step.
      {"just text\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into config.BuildConfig"},
      {"- a\n- b\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.BuildConfig"},
      // Items that can't be stored are left out and reported.
      {"paths:\n  - ok\n  - [bad]\n  - {bad: too}\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string\n"
       "  line 4: cannot unmarshal !!map into string"},
      // Mappings as keys, in any mapping that is read.
      {"? [a]\n: b\nserve:\n  {x: y}: z\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.text), c.want) << c.text;
}

TEST(Decode, TheStepDecidesWhichMismatchesAreReported) {
  // Step 1 (build) sees the bad top-level common value and ends the read.
  EXPECT_EQ(decodeError("port: abc\nbundle: maybe\nserve: {minify: 7}\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool");
  // A bad top-level port is step 2's (serve).
  EXPECT_EQ(decodeError("serve: {minify: 7}\nport: abc\nruntime: [x]\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64");
  // Values inside sections are step 5's, all of them, in document order.
  EXPECT_EQ(decodeError("serve:\n  minify: 7\n  port: x\nbuild:\n  sourcemap: maybe\n"),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!int `7` into bool\n"
            "  line 3: cannot unmarshal !!str `x` into int64\n"
            "  line 5: cannot unmarshal !!str `maybe` into bool");
  // The top-level record's own step sees the mapping-keyed entry inside serve.
  EXPECT_EQ(decodeError("serve:\n  ? {x: y}\n  : z\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string");
}

// These failures come from the text or its anchors and not from a field's type, so they lack the
// "unmarshal errors" heading, and some carry no line number.
TEST(Decode, SyntaxAndReaderErrors) {
  EXPECT_EQ(decodeError("minify: true\n  bundle: false\n"),
            "yaml: line 2: mapping values are not allowed in this context");
  EXPECT_EQ(decodeError("serve: {port: 1\n"), "yaml: line 1: did not find expected ',' or '}'");
  EXPECT_EQ(decodeError("serve: *missing\n"), "yaml: unknown anchor 'missing' referenced");
  EXPECT_EQ(decodeError("serve: {<<: [a]}\n"), "yaml: map merge requires map or sequence of maps as the value");
  // The alias stands inside the very node that `&b` names, so expanding it without a check for
  // cycles would not end.
  EXPECT_EQ(decodeError("build: &b {<<: *b}\n"), "yaml: anchor 'b' value contains itself");
  // The explicit tag contradicts the content. That is reported as a failed decode of the value
  // itself, not as a mismatch with the int64 field.
  EXPECT_EQ(decodeError("port: !!int x\n"), "yaml: line 1: cannot decode !!str `x` as a !!int");
}

// A null section must not clear its record. The top-level values still reach it, and whatever they
// don't set keeps its default. This differs from a null scalar, which does overwrite.
TEST(Decode, NullSectionsAreTakenAsAbsent) {
  // The empty string leaves nothing after the colon, which YAML also reads as null.
  for (const char* null : {"", "~", "null", "Null", "NULL", "!!null"}) {
    std::string text =
        Sprintf("outdir: top\nport: 9\nruntime: bun\npaths: [p]\nserve: %s\nbuild: %s\nrun: %s\nwatch: %s\n", null,
                null, null, null);
    auto c = mustDecode(text);
    ASSERT_TRUE(c->Serve && c->Build && c->Run && c->Watch) << null;
    EXPECT_EQ(c->Serve->Port, 9) << null;
    EXPECT_EQ(c->Serve->Html, "public/index.html") << null;
    EXPECT_EQ(c->Serve->Common.Outdir, "top") << null;
    EXPECT_EQ(c->Build->Common.Outdir, "top") << null;
    EXPECT_TRUE(c->Build->Common.Bundle) << null;
    EXPECT_EQ(c->Run->Runtime, "bun") << null;
    EXPECT_EQ(c->Watch->Paths, Strings{"p"}) << null;
    // The null section must not cost the record its place in the shared map, hence the comparison
    // of pointers.
    EXPECT_EQ(c->Build->Common.Loader, c->Common.Loader) << null;
  }
}

// Covers three uses of an anchor: merged into a section beside its own keys, standing for a whole
// section, and repeating one list item.
TEST(Decode, AnchorsAndMerges) {
  auto c = mustDecode(
      "shared: &shared\n"
      "  minify: true\n"
      "  external: [react]\n"
      "  outdir: shared\n"
      "serve:\n"
      "  <<: *shared\n"
      "  outdir: dist\n"
      "build: *shared\n"
      "run: {<<: [{runtime: bun, outdir: first}, {outdir: second}]}\n"
      "watch:\n"
      "  paths: [&p src/*.ts, *p]\n");
  EXPECT_TRUE(c->Serve->Common.Minify);
  // Serve's own key beats the merged one, while minify and external, which it doesn't write, come
  // from the merge.
  EXPECT_EQ(c->Serve->Common.Outdir, "dist");
  EXPECT_EQ(c->Serve->Common.External, Strings{"react"});
  EXPECT_TRUE(c->Build->Common.Minify);
  EXPECT_EQ(c->Build->Common.Outdir, "shared");
  EXPECT_EQ(c->Run->Runtime, "bun");
  // In a list of merged mappings the earlier one wins, so `first` stays and `second` is ignored.
  EXPECT_EQ(c->Run->Common.Outdir, "first");
  // The mapping under `shared` only holds the anchor; its minify takes effect where it is merged
  // or aliased and not at the top level.
  EXPECT_FALSE(c->Common.Minify);
  EXPECT_EQ(c->Watch->Paths, (Strings{"src/*.ts", "src/*.ts"}));
}

TEST(Decode, OnlyTheFirstDocumentCounts) {
  // The second document's port and minify are ignored, and the unclosed list in the third goes
  // unreported because reading stops before it.
  auto c = mustDecode("port: 1\n---\nport: 2\nminify: true\n---\n[broken\n");
  EXPECT_EQ(c->Serve->Port, 1);
  EXPECT_FALSE(c->Common.Minify);
  // A syntax error at the very start of the next document still fails.
  EXPECT_EQ(decodeError("port: 1\n---\n\tport: 2\n"), "yaml: line 3: found character that cannot start any token");
}

// Ten short lines that would expand to billions of items: `a` holds 9 words and each later list
// holds 9 aliases of the one before, so `b` stands for 81 and `j` for 9^10 = 3,486,784,401. The
// limit has to act before the expansion does.
TEST(Decode, AliasBombFailsFast) {
  std::string text = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  const char* names = "abcdefghij";
  for (int i = 1; i < 10; i++) {
    text += Sprintf("%c: &%c [", names[i], names[i]);
    // Writes nine aliases of the previous letter, with a comma before each but the first.
    for (int j = 0; j < 9; j++) text += Sprintf("%s*%c", j ? ", " : "", names[i - 1]);
    text += "]\n";
  }
  // The aliases alone must trigger the limit here; the second text also points a list field at
  // `*j`, where the items would have to be stored.
  EXPECT_EQ(decodeError(text), "yaml: document contains excessive aliasing");
  EXPECT_EQ(decodeError(text + "external: *j\n"), "yaml: document contains excessive aliasing");
}

// A temporary directory, entered for the test and removed after it.
class ReadConfigTest : public ::testing::Test {
 protected:
  // Destroyed with the fixture, after TearDown has run, so the process has already left the
  // directory when it is removed.
  testutil::TempDir tmp_{"config"};
  void SetUp() override {
    dir_ = tmp_.Path();
    char buf[4096];
    // A path too long for the buffer makes getcwd return null and ends the setup; a fatal failure
    // in SetUp also skips the test body.
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    oldCwd_ = buf;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // The working directory belongs to the whole process, so leaving it changed would affect tests
  // that run later.
  void TearDown() override { EXPECT_EQ(chdir(oldCwd_.c_str()), 0); }
  // The temporary stream closes at the end of the statement, so the text is written out before
  // ReadConfig opens the file. Any subdirectory in the name has to exist already.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string dir_, oldCwd_;
};

TEST_F(ReadConfigTest, ReadsTheFileInLayers) {
  write(".vorn.yml", "port: 8080\nbuild:\n  minify: true\n");
  auto r = ReadConfig(".vorn.yml");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->Serve->Port, 8080);
  EXPECT_TRUE((*r)->Build->Common.Minify);
  EXPECT_FALSE((*r)->Common.Minify);
}

// The error texts reveal the path that was really opened: joined to the working directory, with
// `.`, `..` and doubled slashes removed. In the last case `x` doesn't exist, yet it vanishes from
// the message, so the cleaning works on the text of the path.
TEST_F(ReadConfigTest, RelativePathsAreMadeAbsoluteAndCleaned) {
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  write("sub/c.yml", "runtime: bun\n");
  auto r = ReadConfig("./sub/../sub//c.yml");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->Run->Runtime, "bun");
  auto missing = ReadConfig("./sub/../nothere.yml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/nothere.yml: no such file or directory");
  auto absolute = ReadConfig(dir_ + "/./x/../none.yml");
  ASSERT_FALSE(absolute.has_value());
  EXPECT_EQ(absolute.error().Text(), "open " + dir_ + "/none.yml: no such file or directory");
}

TEST_F(ReadConfigTest, FileSystemErrors) {
  ASSERT_EQ(mkdir((dir_ + "/adir").c_str(), 0755), 0);
  auto r = ReadConfig("adir");
  ASSERT_FALSE(r.has_value());
  // A directory can be opened, and only reading it fails, hence "read" where the other messages
  // begin with "open".
  EXPECT_EQ(r.error().Text(), "read " + dir_ + "/adir: is a directory");
  write("locked.yml", "port: 1\n");
  // The mode is taken away after writing, since write() couldn't open the file otherwise.
  ASSERT_EQ(chmod((dir_ + "/locked.yml").c_str(), 0), 0);
  if (geteuid() != 0) {  // root reads it anyway
    auto locked = ReadConfig("locked.yml");
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().Text(), "open " + dir_ + "/locked.yml: permission denied");
  }
}

// Removing the directory the process stands in makes the lookup of the working directory fail, and
// a relative path can't be resolved without it. TearDown still gets back because SetUp stored the
// old path beforehand.
TEST_F(ReadConfigTest, AVanishedWorkingDirectory) {
  std::string gone = dir_ + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  auto r = ReadConfig(".vorn.yml");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "getwd: no such file or directory");
  // An absolute path needs no working directory.
  write("abs.yml", "port: 7\n");
  auto abs = ReadConfig(dir_ + "/abs.yml");
  ASSERT_TRUE(abs.has_value()) << abs.error().Text();
  EXPECT_EQ((*abs)->Serve->Port, 7);
}

TEST_F(ReadConfigTest, EmptyFileAndBadFile) {
  // A file of zero bytes exists, so it decodes like an empty document, whereas a missing file is
  // an error unless Optional is set.
  write("empty.yml", "");
  auto empty = ReadConfig("empty.yml");
  ASSERT_TRUE(empty.has_value());
  expectDefaults(**empty);
  write("bad.yml", "outdir: dist\nminify: \"yes\"\n");
  auto bad = ReadConfig("bad.yml");
  ASSERT_FALSE(bad.has_value());
  // Decoding errors pass through as they are, without the file's name, unlike the open and read
  // errors.
  EXPECT_EQ(bad.error().Text(), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `yes` into bool");
}

// Flattens each warning to "line: text" so that a table can compare whole lists, their order
// included. The read must succeed as well: an unknown key only warns.
std::vector<std::string> warningsOf(std::string_view text) {
  std::vector<Warning> w;
  auto r = DecodeConfig(text, &w);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().Text());
  std::vector<std::string> out;
  for (const auto& x : w) out.push_back(Sprintf("%d: ", x.Line) + x.Text);
  return out;
}

// Builds a document from the key tables themselves, with each key in the places where it is
// accepted, so a key added to a table is covered without a change here. Common keys go to the top
// level, serve, build and run, but not to watch. Null serves as the value because it suits each
// field's type, so no sample values are needed.
TEST(Decode, EveryKeyOfTheTablesIsKnownWhereItIsRead) {
  std::string top, serve, build, run, watch;
  for (const auto& k : kCommonKeys) {
    // The name is copied into a std::string first because `%s` needs a terminated C string.
    std::string line = Sprintf("  %s: ~\n", std::string(k.Name).c_str());
    // Dropping the two spaces of indentation turns the section line into a top-level one.
    top += line.substr(2), serve += line, build += line, run += line;
  }
  for (const auto& k : kServeKeys) top += std::string(k.Name) + ": ~\n", serve += "  " + std::string(k.Name) + ": ~\n";
  for (const auto& k : kRunKeys) top += std::string(k.Name) + ": ~\n", run += "  " + std::string(k.Name) + ": ~\n";
  for (const auto& k : kWatchKeys) top += std::string(k.Name) + ": ~\n", watch += "  " + std::string(k.Name) + ": ~\n";
  EXPECT_THAT(warningsOf(top + "serve:\n" + serve + "build:\n" + build + "run:\n" + run + "watch:\n" + watch),
              testing::IsEmpty());
}

// A key known elsewhere gets "it belongs in", a near miss gets "did you mean", and one with
// neither gets no hint. `sevre` is called a section, but `base`, a mapping as well, is called a
// key. Nothing below an unknown key is reported, so `deep: {a: b}` warns once. A merged key is
// given the line where it is written and the section where it is merged.
TEST(Decode, UnknownKeysAreNamedWithLineAndSuggestion) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"minfy: true\n", {"1: unknown key \"minfy\" (did you mean \"minify\"?)"}},
      {"Minify: true\n", {"1: unknown key \"Minify\" (did you mean \"minify\"?)"}},
      {"outdir: x\nsevre:\n  port: 1\n", {"2: unknown section \"sevre\" (did you mean \"serve\"?)"}},
      {"serve:\n  prot: 3000\n  html: x\n", {"2: unknown key \"prot\" in section \"serve\" (did you mean \"port\"?)"}},
      {"serve: {runtime: bun}\n", {"1: unknown key \"runtime\" in section \"serve\" (it belongs in \"run\")"}},
      {"watch:\n  minify: true\n",
       {"2: unknown key \"minify\" in section \"watch\" (it belongs in \"serve\", \"build\" or \"run\")"}},
      {"colour: red\nbuild:\n  deep: {a: b}\n",
       {"1: unknown key \"colour\"", "3: unknown key \"deep\" in section \"build\""}},
      // A merged mapping is checked where it lands, once however often it is merged.
      {"base: &b {minfy: true}\nbuild: {<<: [*b, *b]}\n",
       {"1: unknown key \"base\"", "1: unknown key \"minfy\" in section \"build\" (did you mean \"minify\"?)"}},
      // Known keys, sections, null sections and merge keys are quiet.
      {"minify: true\nport: 1\nserve: ~\nbuild: {<<: {minify: true}}\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(warningsOf(c.text), c.want) << c.text;
}

TEST(Decode, UnknownWordsFailTheRead) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"platform: browsr\n",
       "line 1: unknown platform \"browsr\": expected one of browser, node, neutral (did you mean \"browser\"?)"},
      {"build:\n  format: ESM\n",
       "line 2: unknown format \"ESM\": expected one of esm, cjs, iife (did you mean \"esm\"?)"},
      {"jsx: react\n", "line 1: unknown jsx \"react\": expected one of automatic, transform, preserve"},
      {"loader:\n  .png: file\n  .txt: txt\n",
       "line 3: unknown loader \"txt\" for \".txt\": expected one of js, ts, jsx, tsx, css, json, text, file, binary, "
       "dataurl, default (did you mean \"text\"?)"},
      {"w: &w nod\nplatform: *w\nserve: {format: x}\n",
       "unknown words:\n"
       "  line 1: unknown platform \"nod\": expected one of browser, node, neutral (did you mean \"node\"?)\n"
       "  line 3: unknown format \"x\": expected one of esm, cjs, iife"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.text), c.want) << c.text;
  // Null resets a word to empty, which means the bundler's default.
  EXPECT_EQ(mustDecode("format: ~\n")->Common.Format, "");
}

// The key takes either a list of names or a boolean, and the two forms end in different fields:
// AllowedHosts and AllowAnyHost.
TEST(Decode, ServeHostAndAllowedHosts) {
  auto c = mustDecode("host: localhost\nallowedHosts: [mybox.local]\n");
  EXPECT_EQ(c->Serve->Host, "localhost");
  EXPECT_EQ(c->Serve->AllowedHosts, Strings{"mybox.local"});
  EXPECT_FALSE(c->Serve->AllowAnyHost);
  c = mustDecode("allowedHosts: [a]\nserve: {allowedHosts: true}\n");
  EXPECT_TRUE(c->Serve->AllowAnyHost);
  // `false` does more than leave the flag off: it also clears the [a] inherited from the top
  // level.
  c = mustDecode("allowedHosts: [a]\nserve: {allowedHosts: false}\n");
  EXPECT_FALSE(c->Serve->AllowAnyHost);
  EXPECT_TRUE(c->Serve->AllowedHosts.empty());
  // A single text isn't wrapped into a list here, as envPrefix would do.
  EXPECT_EQ(decodeError("serve: {allowedHosts: mybox}\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `mybox` into []string or true");
}

// Proxy entries add up like loader entries, so serve ends with both the top-level /api and its own
// /ws. The https mapping is flattened into two text fields.
TEST(Decode, ServeProxyAndHttps) {
  auto c = mustDecode(
      "proxy: {/api: 'http://localhost:3000'}\n"
      "serve:\n  proxy: {/ws: 'http://localhost:4000'}\n  https: {cert: c.pem, key: k.pem}\n");
  ASSERT_TRUE(c->Serve->Proxy);
  EXPECT_EQ(*c->Serve->Proxy, (LoaderMap{{"/api", "http://localhost:3000"}, {"/ws", "http://localhost:4000"}}));
  EXPECT_EQ(c->Serve->HttpsCert, "c.pem");
  EXPECT_EQ(c->Serve->HttpsKey, "k.pem");
  // Only a mapping is accepted; there is no boolean short form as with allowedHosts.
  EXPECT_EQ(decodeError("serve: {https: true}\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into config.HttpsConfig");
}

// The matches are one slip away once case is ignored: a missing letter (minfy), a wrong one (jsz)
// or two neighbours swapped (sevre, prot). A plain edit distance counts a swap as two changes, so
// a limit of one would lose those. `mnfy` lacks two letters and `x` is two short of jsx, so
// neither gets a suggestion.
TEST(Suggest, NearestIsATypingSlipAway) {
  std::string_view words[] = {"minify", "serve", "port", "jsx"};
  struct Case {
    const char* word;
    const char* want;  // null: none
  } cases[] = {
      {"minfy", "minify"}, {"sevre", "serve"}, {"PORT", "port"},  {"prot", "port"},
      {"jsz", "jsx"},      {"x", nullptr},     {"mnfy", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Nearest(c.word, words);
    // Both sides turn "nothing found" into the word none, because a null `want` can't be compared
    // as text.
    EXPECT_EQ(got ? std::string(*got) : "none", c.want ? c.want : "none") << c.word;
  }
}

// Optional excuses only a path with nothing at it. A directory or a broken link is something the
// user put there, so it is still reported.
TEST_F(ReadConfigTest, AnOptionalFileMayBeAbsentButNotBroken) {
  auto absent = ReadConfig(".vorn.yml", {.Optional = true});
  ASSERT_TRUE(absent.has_value()) << absent.error().Text();
  expectDefaults(**absent);
  ASSERT_EQ(mkdir((dir_ + "/adir").c_str(), 0755), 0);
  EXPECT_FALSE(ReadConfig("adir", {.Optional = true}).has_value());
  // Opening this link fails with the same "no such file" as an absent file, so the error from open
  // alone can't decide whether the defaults apply; the link itself has to be noticed.
  ASSERT_EQ(symlink("nowhere.yml", (dir_ + "/dangling.yml").c_str()), 0);
  auto dangling = ReadConfig("dangling.yml", {.Optional = true});
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().Text(), "open " + dir_ + "/dangling.yml: no such file or directory");
}

TEST_F(ReadConfigTest, WarningsNameTheFileAsGiven) {
  write("c.yml", "outdir: x\nminfy: true\n");
  std::vector<Warning> w;
  auto r = ReadConfig("./c.yml", {.Warnings = &w});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(w.size(), 1u);
  // Warnings repeat the path as the caller gave it, `./c.yml`, whereas open errors show the
  // cleaned absolute one.
  EXPECT_EQ(w[0].String(), "./c.yml:2: unknown key \"minfy\" (did you mean \"minify\"?)");
}

// Apply runs on a finished configuration, after all layering, and writes only the fields that were
// given: setting Port leaves the file's Host in place.
TEST(Overrides, WinOverTheFile) {
  auto c = mustDecode("port: 1\nhost: 0.0.0.0\n");
  Overrides{.Port = 5000}.Apply(*c);
  EXPECT_EQ(c->Serve->Port, 5000);
  EXPECT_EQ(c->Serve->Host, "0.0.0.0");
  Overrides{.Host = "localhost"}.Apply(*c);
  EXPECT_EQ(c->Serve->Host, "localhost");
}

}  // namespace
}  // namespace vorn::config
