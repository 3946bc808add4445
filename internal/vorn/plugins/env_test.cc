/*
 * Checks the env module on three levels. The text tests feed hand-made NAME=value lists to
 * EnvModuleText, and the registration test calls the plug-in's callbacks through a recording
 * PluginBuild. The EnvModule tests go end to end: because the plug-in reads the environment of its
 * own process, they start this test binary again with a chosen environment, let that child bundle
 * index.js, and run the result under node with an empty environment. The fixture's directory
 * carries index.js to the child and out.mjs back.
 */
#include "internal/vorn/plugins/env.h"
#include "internal/platform/testing/testing.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace vorn::plugins {
namespace {

namespace fs = std::filesystem;
namespace esb = platform::esbuild;
using ::testing::HasSubstr;

// Builds an environ-style array from the entries. The pointers go into the strings of the by-value
// parameter, which outlives the call, and the null at the end is what stops the reader.
std::string moduleText(std::vector<std::string> entries) {
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  return EnvModuleText(envp.data());
}

TEST(EnvModuleText, FollowsTheEnvironmentsRules) {
  // First occurrence wins, no "=" drops the entry, the value runs to the
  // end, names sort by bytes, no white space.
  EXPECT_EQ(moduleText({"LANG=C", "PATH=/usr/bin", "GREETING=a=b", "LANG=POSIX", "EMPTY=", "junk"}),
            R"({"EMPTY":"","GREETING":"a=b","LANG":"C","PATH":"/usr/bin"})");
  EXPECT_EQ(moduleText({}), "{}");
  // The empty entry is skipped, while "=lonely" is a variable with an empty name. The byte order
  // is B (42), _ (5F), b (62), with the empty name before them.
  EXPECT_EQ(moduleText({"", "=lonely", "b=1", "B=2", "_=3"}), R"({"":"lonely","B":"2","_":"3","b":"1"})");
  // Bytes order, not locale order: ä (C3 A4) sorts after z.
  EXPECT_EQ(moduleText({"\xc3\xa4=1", "z=2"}), "{\"z\":\"2\",\"\xc3\xa4\":\"1\"}");
}

TEST(EnvModuleText, InvalidUTF8BecomesOneReplacementPerByte) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string value, want;
  } cases[] = {
      {"\xff", fffd},
      {"a\xff\xfe"
       "b",
       "a" + fffd + fffd + "b"},
      {"\xe2\x82"
       "A",
       fffd + fffd + "A"},                              // truncated three-byte sequence
      {"\xc0\xaf", fffd + fffd},                        // overlong
      {"\xed\xa0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é € 😀 stay
  };
  for (const auto& k : cases) {
    // The second entry puts an invalid byte into a name in each case, so names are held to the
    // same replacement rule as values.
    auto parsed = nlohmann::json::parse(moduleText({"V=" + k.value, "N\xff=x"}));
    EXPECT_EQ(parsed.at("V").get<std::string>(), k.want);
    EXPECT_EQ(parsed.at("N" + fffd).get<std::string>(), "x");
  }
}

TEST(EnvModuleText, EscapesWhatJSONNeeds) {
  // Holds a quote, a backslash, white space, a control character and U+2028. The check compares
  // the parsed value, so it does not depend on which escape the writer picks.
  std::string nasty = "q\"b\\s/t\tn\nc\x01<>&\xe2\x80\xa8";
  auto parsed = nlohmann::json::parse(moduleText({"X=" + nasty}));
  EXPECT_EQ(parsed.at("X").get<std::string>(), nasty);
}

TEST(EnvPlugin, Registration) {
  // Takes the bundler's place: it keeps the filters and the callbacks Setup registers, so the test
  // can call them directly without starting esbuild.
  struct Recorder : esb::PluginBuild {
    std::vector<std::pair<std::string, std::string>> resolve, load;
    esb::OnResolveCallback r;
    esb::OnLoadCallback l;
    void OnResolve(std::string f, std::string ns, esb::OnResolveCallback cb) override {
      resolve.emplace_back(f, ns);
      r = cb;
    }
    void OnLoad(std::string f, std::string ns, esb::OnLoadCallback cb) override {
      load.emplace_back(f, ns);
      l = cb;
    }
  } rec;
  EXPECT_EQ(EnvPlugin.Name, "env");
  EnvPlugin.Setup(rec);
  ASSERT_EQ(rec.resolve.size(), 1u);
  EXPECT_EQ(rec.resolve[0], std::make_pair(std::string("^env$"), std::string("")));
  ASSERT_EQ(rec.load.size(), 1u);
  EXPECT_EQ(rec.load[0], std::make_pair(std::string(".*"), std::string("env-ns")));
  auto resolved = rec.r({"env", "/p/a.js", "file", "/p", "import-statement"});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->Path, "env");
  EXPECT_EQ(resolved->Namespace, "env-ns");
  auto loaded = rec.l({"env", "env-ns", ""});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Loader, esb::Loader::JSON);
  // The callback reads the environment this test happens to run in, so only the form of the text
  // can be checked, not its members.
  EXPECT_NO_THROW(nlohmann::json::parse(loaded->Contents));
}

// ---- the module under real esbuild and real node ------------------------

struct Ran {
  // Stays -1 when the program could not be started, and is -1 too when a signal ended it.
  int status = -1;
  std::string out, err;
};

// Runs argv with exactly `env` as its environment, in `cwd`, and collects
// its output; bounded, and the child is always reaped.
Ran run(std::vector<std::string> argv, std::vector<std::string> env, const std::string& cwd) {
  Ran ran;
  int out[2], err[2];
  // With O_CLOEXEC the child keeps only the dup2 copies at 1 and 2, which do not carry the flag;
  // the original pipe ends close at exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program; selfPath and
  // nodePath supply one.
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reads below would never see end of file and each
  // run would last until the deadline.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return ran;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool outOpen = true, errOpen = true;
  char buf[8192];
  // Both pipes are drained in one loop: a child blocked on a full stderr would never finish its
  // stdout if they were read one after the other.
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    // poll ignores a negative descriptor and leaves its revents zero, so a finished stream drops
    // out without changing the indexes.
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    // The 200 ms timeout brings the loop back to the deadline check even when the child is silent.
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // revents can report a hang-up that was not asked for; the read then returns 0 and marks the
      // stream finished.
      if (!fds[i].revents) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? ran.out : ran.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  // A stream still open here means the 60 seconds ran out. Without the kill, waitpid could block
  // for as long as the child runs.
  if (outOpen || errOpen) kill(pid, SIGKILL);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// The path of the running test binary, which the tests start again as their bundling child.
std::string selfPath() { return fs::read_symlink("/proc/self/exe"); }

// Returns the first executable node along PATH, or "" when there is none. For "/a:/b" the first
// colon is at 2, so "/a" is tried, then pos becomes 3 and "/b" is the last entry. Empty entries
// are skipped.
std::string nodePath() {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t colon = p.find(':', pos);
    std::string dir = p.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    if (!dir.empty() && access((dir + "/node").c_str(), X_OK) == 0) return dir + "/node";
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return "";
}

// Run in a child with a chosen environment (see EnvModule below): bundles
// index.js of the working directory into out.mjs with the env plug-in.
TEST(EnvChild, DISABLED_BundleInWorkingDirectory) {
  // The DISABLED_ prefix keeps this out of ordinary runs; the parent names it in its filter and
  // adds the flag that runs disabled tests. The relative names resolve in the directory run() set
  // for the child.
  esb::Client client(VORN_BINARY_DIR "/libexec/vorn/esbuild");
  esb::BuildOptions o;
  o.EntryPoints = {"index.js"};
  o.Plugins = {EnvPlugin};
  o.Bundle = true;
  o.Outfile = "out.mjs";
  o.Format = esb::Format::ESModule;
  o.Platform = esb::Platform::Node;
  auto r = client.Build(o);
  ASSERT_TRUE(r) << r.error().Text();
  // A build can return a result and still carry errors. Each one fails this test, so the child
  // exits non-zero and prints the text to stdout, where the parent looks for it.
  for (const auto& e : r->Errors) ADD_FAILURE() << e.Text;
  ASSERT_EQ(r->OutputFiles.size(), 1u);
  std::ofstream(r->OutputFiles[0].Path, std::ios::binary) << r->OutputFiles[0].Contents;
}

// Gives each test a directory of its own with a decoy env package in it. The tests need node, and
// SetUp fails when PATH has none.
class EnvModule : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"env"};
  void SetUp() override {
    dir_ = tmp_.Path();
    node_ = nodePath();
    ASSERT_FALSE(node_.empty()) << "node not found in PATH";
    // A package named env must never be the one imported.
    fs::create_directories(dir_ + "/node_modules/env");
    std::ofstream(dir_ + "/node_modules/env/package.json") << R"({"name":"env","main":"index.js"})";
    std::ofstream(dir_ + "/node_modules/env/index.js") << "module.exports = {fromPackage: true};\n";
  }

  // Bundles `source` in a child whose whole environment is `env`, then runs
  // the bundle under node with an empty environment: whatever it prints
  // was carried by the bundle.
  Ran bundleAndRun(const std::string& source, const std::vector<std::string>& env) {
    // The temporary stream closes at the end of the statement, so the source is on disk before the
    // child starts.
    std::ofstream(dir_ + "/index.js") << source;
    // Removes the bundle of an earlier call, so a failed build cannot pass by running the old one.
    fs::remove(dir_ + "/out.mjs");
    Ran built = run(
        {selfPath(), "--gtest_filter=EnvChild.DISABLED_BundleInWorkingDirectory", "--gtest_also_run_disabled_tests"},
        env, dir_);
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void.
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    return run({node_, "out.mjs"}, {}, dir_);
  }

  std::string dir_, node_;
};

TEST_F(EnvModule, CarriesTheBuildsEnvironmentIntoTheBundle) {
  const std::string printAll = "import env from 'env';\nconsole.log(JSON.stringify(env));\n";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    nlohmann::json want;
  } cases[] = {
      {"duplicates, = in values, no =, empty entries",
       {"LANG=C", "PATH=/usr/bin", "GREETING=a=b", "LANG=POSIX", "EMPTY=", "junk", ""},
       {{"EMPTY", ""}, {"GREETING", "a=b"}, {"LANG", "C"}, {"PATH", "/usr/bin"}}},
      {"empty name", {"=lonely", "X=1"}, {{"", "lonely"}, {"X", "1"}}},
      {"invalid UTF-8",
       {"BAD=a\xff\xfe"
        "b"},
       {{"BAD",
         "a\xef\xbf\xbd\xef\xbf\xbd"
         "b"}}},
      {"empty environment", {}, nlohmann::json::object()},
  };
  for (const auto& k : cases) {
    Ran ran = bundleAndRun(printAll, k.env);
    ASSERT_EQ(ran.status, 0) << k.name << ": " << ran.err;
    // Compares the whole object, so an extra variable fails as well. Member order does not count
    // here; the text tests cover it.
    EXPECT_EQ(nlohmann::json::parse(ran.out), k.want) << k.name << ": " << ran.out;
  }
}

TEST_F(EnvModule, EveryKindOfImportAndOnlyTheExactPath) {
  // Static import, require and dynamic import must all give the same module. The final true says
  // the object did not come from the decoy, which would have set fromPackage.
  Ran ran = bundleAndRun(
      "import env from 'env';\n"
      "const viaRequire = require('env');\n"
      "const viaImport = (await import('env')).default;\n"
      "console.log(env.MARK, viaRequire.MARK, viaImport.MARK, env.fromPackage === undefined);\n",
      {"MARK=present"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "present present present true\n");

  // No import of env: no environment value in the bundle.
  std::ofstream(dir_ + "/index.js") << "console.log('plain');\n";
  // Calls the child directly, because the text of the bundle is examined and not what it prints.
  Ran built =
      run({selfPath(), "--gtest_filter=EnvChild.DISABLED_BundleInWorkingDirectory", "--gtest_also_run_disabled_tests"},
          {"MARK=secret-value"}, dir_);
  ASSERT_EQ(built.status, 0) << built.out;
  std::ifstream in(dir_ + "/out.mjs");
  std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(bundle, ::testing::Not(HasSubstr("secret-value")));

  // ENV is not env: ordinary resolution, which fails here.
  std::ofstream(dir_ + "/index.js") << "import e from 'ENV';\nconsole.log(e);\n";
  built =
      run({selfPath(), "--gtest_filter=EnvChild.DISABLED_BundleInWorkingDirectory", "--gtest_also_run_disabled_tests"},
          {}, dir_);
  EXPECT_NE(built.status, 0);
  EXPECT_THAT(built.out, HasSubstr("Could not resolve \"ENV\""));
}

}  // namespace
}  // namespace vorn::plugins
