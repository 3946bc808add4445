// `vorn init`: scaffolds a project in the empty working directory.
#pragma once

#include <string>

namespace vorn {

void InitProject();
std::string CreateDefaultPackageJson();

}  // namespace vorn
