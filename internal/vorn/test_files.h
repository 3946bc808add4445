// File helpers shared by this folder's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vorn::testfiles {

inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the whole text, creating missing parent directories.
inline void writeFile(const std::string& p, const std::string& text) {
  auto parent = std::filesystem::path(p).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace vorn::testfiles
