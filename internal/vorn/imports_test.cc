/*
 * Checks that the import fingerprint of a source text changes when an edit could change which
 * files it reads, and stays equal when it could not. A table of before/after pairs goes through
 * ImportSpecifiers and only equality of the two results is compared, so the format of the result
 * can change freely. A second test covers paths that yield no fingerprint at all.
 */
#include "internal/vorn/imports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

// Pairs of versions of one file: whether the second can read other files
// than the first.
TEST(ImportSpecifiers, TellsEditsThatCanChangeTheGraph) {
  struct Row {
    const char* name;
    std::string before, after;
    // True when both versions must give equal results, so the watcher can keep its list of files.
    bool same;
  };
  // False is also right for a harmless edit: the moved import still names ./a, but its line break
  // and quotes differ, and a needless refresh costs less than a missed one.
  const std::vector<Row> rows = {
      {"body edit", "import a from './a';\nconst x = 1;\n", "import a from './a';\nconst x = 2;\n", true},
      {"bindings renamed", "import { a } from './a';\n", "import { a, b } from './a';\n", true},
      {"prose with the word from", "const t = 'data from here';\n", "const t = 'data from there';\n", true},
      {"specifier changed", "import a from './a';\n", "import a from './b';\n", false},
      {"side-effect import added", "const x = 1;\n", "import './a';\nconst x = 1;\n", false},
      {"export from", "export * from './a';\n", "export * from './b';\n", false},
      {"dynamic import", "import('./a');\n", "import(`./pages/${name}`);\n", false},
      {"require", "const a = require('./a');\n", "const a = require(\n  './b');\n", false},
      {"a comment between the word and the specifier", "import a from /* c */ './a';\n",
       "import a from /* c */ './b';\n", false},
      {"import moved to another line, same specifier", "import a from './a';\n", "import a\n  from \"./a\";\n", false},
      {"css @import", "@import 'a.css';\nb { color: red }\n", "@import 'c.css';\nb { color: red }\n", false},
      {"css url()", "a { background: url(a.png) }\n", "a { background: url( b.png ) }\n", false},
      {"css rule edit", "@import 'a.css';\na { color: red }\n", "@import 'a.css';\na { color: blue }\n", true},
      {"jsx pragma", "/** @jsxImportSource preact */\n", "/** @jsxImportSource react */\n", false},
      {"words inside identifiers", "const imported = fromage + urls;\n", "const imported = fromage2 + urls;\n", true},
      {"unclosed group runs to the end", "require('./a'", "require('./a'\n// './b'", false},
  };
  for (const Row& r : rows) {
    // Names the row in a failure, since the expectation below shows only two booleans.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ImportSpecifiers(r.before) == ImportSpecifiers(r.after), r.same);
  }
}

TEST(ImportSpecifiers, AFileThatCannotBeReadIsUnknown) {
  // This tests for nullopt, not for an empty string: a readable file without imports still holds a
  // value.
  EXPECT_FALSE(FileImportSpecifiers("/nonexistent/vorn/a.ts"));
  EXPECT_FALSE(FileImportSpecifiers("/tmp"));
}

}  // namespace
}  // namespace vorn
