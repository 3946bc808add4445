/*
 * Runs argument lists through FlagSet and compares the outcome, the stored values, the remaining
 * arguments and the number of Usage calls with tables of expected results. The first two tests
 * share a helper that registers one text and two boolean options on a fresh FlagSet for each row.
 * The integer test builds its own sets, because it also compares the exact error text and what
 * IsSet reports. The last test checks Quote by itself.
 */
#include "internal/platform/flag/flag.h"

#include <gtest/gtest.h>

namespace vorn::platform::flag {
namespace {

// What one parse left behind, copied out so that it can be examined after the FlagSet is gone.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string config;
  bool serve = false, build = false;
  std::vector<std::string> rest;
  int usageCalls = 0;
};

// The options write directly into p, and the Usage callback counts into it by reference, so p must
// exist before Parse runs.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs;
  fs.String(&p.config, "config", ".vorn.yml", "");
  fs.Bool(&p.serve, "serve", false, "");
  fs.Bool(&p.build, "build", false, "");
  fs.Usage = [&] { p.usageCalls++; };
  p.outcome = fs.Parse(args);
  p.rest = fs.Args();
  return p;
}

TEST(FlagParse, AcceptedForms) {
  using O = FlagSet::Outcome;
  // Rows that do not set config expect .vorn.yml, which shows that registering alone stores the
  // default.
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool serve, build;
    std::vector<std::string> rest;
  } cases[] = {
      {{"--build", "a.ts"}, ".vorn.yml", false, true, {"a.ts"}},
      {{"-build", "-serve", "a.ts"}, ".vorn.yml", true, true, {"a.ts"}},
      {{"--build=false", "--build=T", "a.ts"}, ".vorn.yml", false, true, {"a.ts"}},
      {{"--build=0", "a.ts"}, ".vorn.yml", false, false, {"a.ts"}},
      {{"--config", "x.yml", "a.ts"}, "x.yml", false, false, {"a.ts"}},
      {{"-config=x.yml", "a.ts"}, "x.yml", false, false, {"a.ts"}},
      {{"--config", "--build", "a.ts"}, "--build", false, false, {"a.ts"}},  // text options take any next word
      {{"--config=", "a.ts"}, "", false, false, {"a.ts"}},
      {{"--config=a=b", "a.ts"}, "a=b", false, false, {"a.ts"}},
      {{"a.ts", "--build"}, ".vorn.yml", false, false, {"a.ts", "--build"}},  // parsing stops at the first positional
      {{"--", "--build"}, ".vorn.yml", false, false, {"--build"}},
      {{"-", "--build"}, ".vorn.yml", false, false, {"-", "--build"}},
      {{"--build", "true"}, ".vorn.yml", false, true, {"true"}},  // a boolean never takes the next word
      {{}, ".vorn.yml", false, false, {}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.outcome, O::Parsed);
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.serve, c.serve);
    EXPECT_EQ(p.build, c.build);
    EXPECT_EQ(p.rest, c.rest);
    // A successful parse must not print the usage text.
    EXPECT_EQ(p.usageCalls, 0);
  }
}

TEST(FlagParse, HelpAndErrorsCallUsage) {
  using O = FlagSet::Outcome;
  // Covers each way out of Parse other than success. ---build leaves the name "-build" and -=x the
  // name "=x", both bad syntax, while --build= has a value, the empty one, which is no boolean.
  struct Case {
    std::vector<std::string> args;
    O outcome;
  } cases[] = {
      {{"-h"}, O::Help},        {{"--help"}, O::Help},   {{"-help=1"}, O::Help},        {{"--bogus"}, O::Error},
      {{"---build"}, O::Error}, {{"-=x"}, O::Error},     {{"--build=maybe"}, O::Error}, {{"--build="}, O::Error},
      {{"--config"}, O::Error}, {{"--Build"}, O::Error},  // names are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // Exactly one call: help runs Usage directly, an error runs it through fail, and no path may
    // do both.
    EXPECT_EQ(p.usageCalls, 1);
  }
}

TEST(FlagParse, IntegerOptionsAndWhatWasSet) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    int64_t port;
    std::string err;
  } cases[] = {
      {{"--port", "5000", "a.ts"}, FlagSet::Outcome::Parsed, 5000, ""},
      {{"-port=-1"}, FlagSet::Outcome::Parsed, -1, ""},
      {{"--port", "50x"}, FlagSet::Outcome::Error, 0, "invalid value \"50x\" for flag -port: parse error\n"},
      {{"--port="}, FlagSet::Outcome::Error, 0, "invalid value \"\" for flag -port: parse error\n"},
      {{"--port", "99999999999999999999"},
       FlagSet::Outcome::Error,
       0,
       "invalid value \"99999999999999999999\" for flag -port: value out of range\n"},
      {{"--port"}, FlagSet::Outcome::Error, 0, "flag needs an argument: -port\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet fs;
    // Starts at 7, unlike the default 0, so that a registration which failed to store its default
    // would not go unnoticed by a reader of the variable.
    int64_t port = 7;
    std::string config;
    fs.Int(&port, "port", 0, "");
    fs.String(&config, "config", ".vorn.yml", "");
    // Capturing starts before Parse and ends with GetCapturedStderr, once per row. Usage is not
    // set here, so the error line is all that is expected.
    testing::internal::CaptureStderr();
    EXPECT_EQ(fs.Parse(c.args), c.outcome);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    // Values and IsSet are compared for successful rows only; for errors the outcome and the
    // message are what counts.
    if (c.outcome == FlagSet::Outcome::Parsed) {
      EXPECT_EQ(port, c.port);
      EXPECT_TRUE(fs.IsSet("port"));
      EXPECT_FALSE(fs.IsSet("config"));
    }
  }
  // A value equal to the default leaves the target unchanged, so only IsSet can tell that the
  // option was given.
  FlagSet fs;
  std::string config;
  fs.String(&config, "config", ".vorn.yml", "");
  ASSERT_EQ(fs.Parse({"--config", ".vorn.yml"}), FlagSet::Outcome::Parsed);
  EXPECT_TRUE(fs.IsSet("config")) << "the default value given is still given";
}

TEST(FlagQuote, EscapesLikeGo) {
  EXPECT_EQ(Quote("maybe"), "\"maybe\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Tab and newline have short escapes; 0x01 and 0x7f have none and take the two-digit hex form.
  EXPECT_EQ(Quote("\t\n\x01\x7f"), "\"\\t\\n\\x01\\x7f\"");
  // C3 A9 decodes to (3 << 6) | 0x29 = 0xE9, which lies above the escaped range 0x80 to 0x9F and
  // is copied unchanged.
  EXPECT_EQ(Quote("h\xc3\xa9"), "\"h\xc3\xa9\"");  // printable UTF-8 stays
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");           // invalid UTF-8 is escaped
}

}  // namespace
}  // namespace vorn::platform::flag
