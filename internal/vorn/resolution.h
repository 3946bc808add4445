// What steers the bundler's module resolution besides the sources: the
// packages a failed build could not find, and the package.json,
// tsconfig.json and jsconfig.json files (with the bases they extend) that
// it reads. The watch follows them so that installing a package or editing
// a tsconfig rebuilds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/esbuild/esbuild.h"

namespace vorn {

// The package a bare import names: "pkg" for "pkg/sub", "@scope/pkg" for
// "@scope/pkg/sub". Empty for a relative or absolute path, a specifier with
// a scheme ("node:fs", "https://..."), or a malformed scoped name.
std::string PackageOf(std::string_view specifier);

// The packages the bundler's errors say it could not resolve, each once.
std::vector<std::string> MissingPackages(const std::vector<platform::esbuild::Message>& errors);

// The names of the files in a directory that the bundler reads to resolve
// the imports of the sources below it.
inline constexpr std::string_view kResolutionFiles[] = {"package.json", "tsconfig.json", "jsconfig.json"};

// The files the tsconfig or jsconfig at `path` extends, directly and
// through them, as absolute paths of existing files, nearest first. A
// relative base is looked up beside the file that names it, a package base
// in node_modules from that directory up to `root`. A file that does not
// read as JSON (with comments and trailing commas) extends nothing. A
// relative base that does not exist yet is appended to `missing` (when set)
// as the file that would be read.
std::vector<std::string> ExtendedConfigs(const std::string& path, const std::string& root,
                                         std::vector<std::string>* missing = nullptr);

// The resolution files of a build whose sources lie in `dirs` (absolute):
// every such file in those directories and their ancestors up to `root`,
// and what the tsconfig and jsconfig files among them extend. `present`
// receives the existing ones, `absent` the paths where one could appear.
void ResolutionFiles(const std::vector<std::string>& dirs, const std::string& root, std::vector<std::string>* present,
                     std::vector<std::string>* absent);

}  // namespace vorn
