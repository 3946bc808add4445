// `vorn init`: the scaffold byte for byte, its modes, and its refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

// Runs `vorn init` in throwaway directories and checks its exit status, its streams and what it
// leaves on disk. Each test prepares a starting directory, runs the binary to completion through
// RunVorn, then inspects the outcome by size, content or mode. Shell prefixes set the umask, the
// file-size limit or the user before the binary starts, so the test process keeps its own. modeOf
// supplies the permission bits for the umask test and gives 0 when stat fails, which matches none
// of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Init, WritesTheScaffoldByteForByte) {
  TempDir parent;
  std::filesystem::create_directory(parent / "my-app");
  std::string app = parent / "my-app";
  Result r = RunVorn({"init"}, {.cwd = app});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  struct File {
    std::string rel;
    size_t size;
  } files[] = {{"public/index.html", 312}, {"src/index.ts", 29},   {".vorn.yml", 383},
               {"package.json", 347},      {"tsconfig.json", 184}, {".prettierrc", 79}};
  for (const auto& f : files) EXPECT_EQ(std::filesystem::file_size(app + "/" + f.rel), f.size) << f.rel;

  std::string pkg = parent.Read("my-app/package.json");
  // The 23 characters reach one space into the next line, so the name, taken from the directory,
  // must be the first key.
  EXPECT_EQ(pkg.substr(0, 23), "{\n  \"name\": \"my-app\",\n ");
  EXPECT_EQ(pkg.back(), '}');
  EXPECT_EQ(parent.Read("my-app/src/index.ts"), "console.log('Hello, world!')\n");
  std::string html = parent.Read("my-app/public/index.html");
  EXPECT_NE(html.find("  {{ css }}\n</head>"), std::string::npos);
  EXPECT_EQ(html.substr(html.size() - 7), "</html>");
  std::string yml = parent.Read("my-app/.vorn.yml");
  EXPECT_NE(yml.find("  paths: ['src/**/*.{ts,tsx,js,jsx,css,scss,html}', 'public/index.html']\n"), std::string::npos);
  // The last 32 characters are this whole line with its newline, so nothing may follow it.
  EXPECT_EQ(yml.substr(yml.size() - 32), "jsxFactory: React.createElement\n");

  // `init` is the command only as the first argument; afterwards the
  // directory is no longer empty.
  r = RunVorn({"init", "anything"}, {.cwd = app});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "current working directory is not empty\n");
}

TEST(Init, ModesFollowTheUmask) {
  struct Case {
    const char* umask;
    mode_t file, dir;
  } cases[] = {{"022", 0644, 0755}, {"077", 0600, 0700}};
  // Files start from 0666 and directories from 0777: umask 077 leaves 0600 and 0700.
  for (const auto& c : cases) {
    TempDir dir;
    Result r = RunVorn({"init"}, {.cwd = dir.Path(), .shellPrefix = std::string("umask ") + c.umask + ";"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(modeOf(dir / "public"), c.dir) << c.umask;
    EXPECT_EQ(modeOf(dir / "src"), c.dir) << c.umask;
    for (const char* f :
         {"public/index.html", "src/index.ts", ".vorn.yml", "package.json", "tsconfig.json", ".prettierrc"})
      EXPECT_EQ(modeOf(dir / f), c.file) << c.umask << " " << f;
  }
}

TEST(Init, NameIsWrittenAsAJsonString) {
  TempDir parent;
  std::string app = parent / "we\"ird\\name";
  std::filesystem::create_directory(app);
  ASSERT_EQ(RunVorn({"init"}, {.cwd = app}).status, 0);
  std::string text = parent.Read("we\"ird\\name/package.json");
  EXPECT_NE(text.find("  \"name\": \"we\\\"ird\\\\name\",\n"), std::string::npos) << text;
}

TEST(Init, RefusesANonEmptyDirectory) {
  TempDir dir;
  // One hidden, empty subdirectory is enough to count as content.
  std::filesystem::create_directory(dir / ".git");
  Result r = RunVorn({"init"}, {.cwd = dir.Path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "current working directory is not empty\n");
  EXPECT_FALSE(dir.Exists("public"));
  EXPECT_FALSE(dir.Exists(".vorn.yml"));
}

TEST(Init, FailurePartWayKeepsWhatWasWritten) {
  // With a file-size limit of zero every non-empty write fails (SIGXFSZ is
  // ignored so the write reports EFBIG): public exists, nothing after it.
  TempDir dir;
  // An ignored signal stays ignored across exec, so the shell's trap still holds inside vorn.
  Result r = RunVorn({"init"}, {.cwd = dir.Path(), .shellPrefix = "trap '' XFSZ; ulimit -f 0;"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "failed to write index.html: write " + dir.Path() + "/public/index.html: file too large\n");
  EXPECT_TRUE(dir.Exists("public"));
  EXPECT_FALSE(dir.Exists("src"));
}

TEST(Init, UnwritableDirectory) {
  TempDir dir;
  std::string app = dir / "app";
  std::filesystem::create_directory(app);
  ::chmod(dir.Path().c_str(), 0755);
  ::chmod(app.c_str(), 0555);
  // Root ignores permission bits; run as nobody then.
  std::string prefix =
      ::geteuid() == 0 ? "exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$0\" \"$@\";" : "";
  // For root, exec replaces the shell with setpriv, so vorn runs once, as uid 65534, and the 0555
  // mode applies to it. The parent is 0755 so that this user can reach app and fail there.
  Result r = RunVorn({"init"}, {.cwd = app, .shellPrefix = prefix});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "failed to create public directory: mkdir " + app + "/public: permission denied\n");
  EXPECT_FALSE(dir.Exists("app/public"));
}

}  // namespace
}  // namespace vorn::e2e
