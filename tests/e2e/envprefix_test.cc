// envPrefix: the env module holds only the variables it names; a build that
// embeds the whole environment says so once, on standard error.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

// Builds a script that prints the whole env module, then searches the bundle for variable names
// and values. The builds get a fixed environment, so what may appear is known in advance. One test
// sets envPrefix and expects filtering without a warning; the other leaves it out and expects
// everything embedded with a single warning.
const char* kPrintEnv = "import env from 'env';\nconsole.log(JSON.stringify(env));\n";

std::vector<std::string> environment() {
  // The warning test expects the number 5, the count of these entries, so adding one means
  // changing that text too. XPUBLIC_ contains PUBLIC_ but does not start with it, which catches a
  // filter that matches anywhere in the name.
  return {"PATH=" + std::string(std::getenv("PATH")), "PUBLIC_API=https://api.example.test", "APP_NAME=demo",
          "SECRET_TOKEN=hunter2", "XPUBLIC_=no"};
}

Result buildWith(const TempDir& dir, const std::string& yml) {
  // Replaces the previous configuration, so a test can build repeatedly in one project.
  dir.Write(".vorn.yml", yml);
  return RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path(), .env = environment()});
}

TEST(EnvPrefix, KeepsOnlyThePrefixedVariables) {
  struct {
    const char* yml;
    std::vector<std::string> kept, dropped;
  } cases[] = {
      {"envPrefix: PUBLIC_\n", {"PUBLIC_API", "https://api.example.test"}, {"APP_NAME", "SECRET_TOKEN", "PATH"}},
      {"envPrefix: [PUBLIC_, APP_]\n", {"PUBLIC_API", "APP_NAME"}, {"SECRET_TOKEN", "XPUBLIC_", "PATH"}},
      // A section's own wins over the top level's.
      {"envPrefix: APP_\nbuild:\n  envPrefix: PUBLIC_\n", {"PUBLIC_API"}, {"APP_NAME", "SECRET_TOKEN"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("src/index.ts", kPrintEnv);
    Result r = buildWith(dir, c.yml);
    ASSERT_EQ(r.status, 0) << c.yml << r.out << r.err;
    std::string bundle = dir.Read("public/index.js");
    for (const auto& k : c.kept) EXPECT_NE(bundle.find(k), std::string::npos) << c.yml << k;
    // A plain substring search over the bundle, so a dropped name may not survive there in any
    // form.
    for (const auto& d : c.dropped) EXPECT_EQ(bundle.find(d), std::string::npos) << c.yml << d;
    EXPECT_EQ(r.err.find("envPrefix"), std::string::npos) << r.err;
  }
}

TEST(EnvPrefix, ABuildWithTheWholeEnvironmentWarnsOnce) {
  TempDir dir;
  dir.Write("src/index.ts", kPrintEnv);
  Result r = buildWith(dir, "format: esm\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(dir.Read("public/index.js").find("SECRET_TOKEN"), std::string::npos);
  const std::string line =
      "vorn :: warning: the env module embeds all 5 environment variables in the bundle; set envPrefix (for "
      "example envPrefix: PUBLIC_) to keep only those whose names start with it\n";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  // The warning itself mentions envPrefix, so the search resumes just past its end; a second
  // warning would be found there.
  EXPECT_EQ(r.err.find("envPrefix", r.err.find(line) + line.size()), std::string::npos) << r.err;

  // No warning for a bundle that does not import env.
  dir.Write("src/index.ts", "console.log('no env');\n");
  // Same configuration as before with a different script, so the missing import alone accounts for
  // the silence.
  r = buildWith(dir, "format: esm\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("envPrefix"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorn::e2e
