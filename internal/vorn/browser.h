// Opening the served page in the user's browser (serve.open, --open).
#pragma once

#include <string>

namespace vorn {

// Starts $BROWSER (its words split on blanks), else xdg-open, with `url` as
// one more argument, never through a shell. The browser may outlive vorn,
// so it gets a process group of its own and no parent-death signal, and
// writes nowhere. A failure to start it, or a status other than 0, is one
// line on standard error; it never stops the server.
void OpenBrowser(const std::string& url);

}  // namespace vorn
