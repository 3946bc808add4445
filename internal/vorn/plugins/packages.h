// npm packages left to the runtime: in run mode an import of a package stays
// an import in the temporary module, and node or bun loads it from
// node_modules when the script runs.
#pragma once

#include <string>

#include "internal/platform/esbuild/esbuild.h"

namespace vorn::plugins {

// Name "packages": a bare import (not relative, not absolute, no scheme such
// as "node:") is left external when the package directory that the importer
// finds walking up its node_modules directories is the one the runtime finds
// from moduleDir, the directory of the temporary module (absolute). Anything
// else (a package that is not installed, one that only a nested
// node_modules below moduleDir holds, a tsconfig path) goes on to esbuild,
// which bundles it or reports it as not found.
platform::esbuild::Plugin PackagesPlugin(std::string moduleDir);

// The package an import names ("@scope/name/x" gives "@scope/name", "a/b"
// gives "a"), or "" when the import is not a bare package import.
std::string PackageName(const std::string& importPath);

// The directory node_modules/<name> that resolution from dir finds, walking
// up to the root and skipping directories that are themselves called
// node_modules; "" when there is none.
std::string FindPackage(const std::string& dir, const std::string& name);

}  // namespace vorn::plugins
