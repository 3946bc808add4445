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

// CPU time a process has used, in clock ticks; -1 once it is gone.
inline long cpuTicks(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; i++) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

// A module large enough that bundling it takes a good second.
inline std::string bigModule(const std::string& mark) {
  std::string text = "export const mark = '" + mark + "';\n";
  for (int i = 0; i < 100000; i++)
    text += "export const v" + std::to_string(i) + " = 'abcdefghijabcdefghij' + " + std::to_string(i) + ";\n";
  return text;
}

}  // namespace vorn::testfiles
