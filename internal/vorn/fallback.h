// Which requests the development server answers with the page when no file
// is there, and which paths it never serves.
#pragma once

#include <string_view>

namespace vorn::platform::http {
struct Request;
}

namespace vorn {

// A path with a segment that begins with "." (/.env, /.git/config,
// /.vorn.yml): such files are the project's own, never the site's. Paths
// below /.well-known/ are the exception, though a dot segment below it
// still counts.
bool PrivatePath(std::string_view path);

// A request that the page answers when its path names no file: GET or HEAD,
// a last segment without an extension or ending in ".html", not below
// /.well-known/, and a request that may want a document (see fallback.cc).
bool WantsPage(const platform::http::Request& r);

// GET or HEAD: the methods a file or the page answers.
bool ReadMethod(std::string_view method);

}  // namespace vorn
