#include <gtest/gtest.h>

#include <fstream>

#include "internal/platform/esbuild/esbuild.h"

namespace vorn::platform::esbuild {
namespace {

TEST(Smoke, Build) {
  Client c(VORN_BINARY_DIR "/libexec/vorn/esbuild");
  char tmpl[] = "/tmp/vorn-esb-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/a.js") << "import env from 'env'; console.log(env.HOME, 1+2)\n";
  BuildOptions o;
  o.EntryPoints = {"a.js"};
  o.Bundle = true;
  o.Outdir = "out";
  o.AbsWorkingDir = dir;
  o.Plugins.push_back({"env", [](PluginBuild& b) {
    b.OnResolve("^env$", "", [](const OnResolveArgs& a) -> Result<OnResolveResult> { return OnResolveResult{a.Path, "env-ns"}; });
    b.OnLoad(".*", "env-ns", [](const OnLoadArgs&) -> Result<OnLoadResult> { return OnLoadResult{"{\"HOME\":\"x\"}", Loader::JSON}; });
  }});
  auto r = c.Build(o);
  ASSERT_TRUE(r) << r.error().Text();
  for (auto& e : r->Errors) ADD_FAILURE() << e.Text;
  ASSERT_EQ(r->OutputFiles.size(), 1u);
  std::cout << r->OutputFiles[0].Path << "\n" << r->OutputFiles[0].Contents;
  auto f = c.FormatMessages({Message{"", "env", "boom", std::make_shared<Location>(Location{"a.js", "", "import x", "", 1, 2, 3}), {}}}, false);
  ASSERT_TRUE(f) << f.error().Text();
  std::cout << (*f)[0];
}

}  // namespace
}  // namespace vorn::platform::esbuild
