// The `env` module: a bundler plug-in that hands every bundled source the
// environment of the build as one object (import env from "env").
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/esbuild/esbuild.h"

namespace vorn::plugins {

// Name "env": resolves exactly the import path env, from any namespace, into
// the namespace "env-ns", and loads it as JSON made from the environment at
// that moment (read again at every build and rebuild).
extern const platform::esbuild::Plugin EnvPlugin;

// The same plug-in holding only the variables whose names start with one of
// `prefixes` (envPrefix); an empty prefix takes every name.
platform::esbuild::Plugin PrefixedEnvPlugin(std::vector<std::string> prefixes);

// EnvPlugin that also sets *loaded when a build loads the module: whether a
// bundle holds the environment, known without asking esbuild for a metafile.
platform::esbuild::Plugin NotingEnvPlugin(std::shared_ptr<std::atomic<bool>> loaded);

// The module's members for a NAME=value list (null-terminated, as environ):
// the first entry of a name wins and entries without "=" are dropped; with
// `prefixes`, only names that start with one of them.
std::map<std::string, std::string> EnvVariables(char* const* envp, const std::vector<std::string>* prefixes = nullptr);

// The module text for a NAME=value list (null-terminated, as environ):
// the first entry of a name wins, entries without "=" are dropped, members
// are sorted by the bytes of their names, and each byte that is not valid
// UTF-8 becomes U+FFFD.
std::string EnvModuleText(char* const* envp, const std::vector<std::string>* prefixes = nullptr);

}  // namespace vorn::plugins
