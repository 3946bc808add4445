#include "internal/vorn/browser.h"

#include <thread>
#include <vector>

#include "internal/platform/log/log.h"
#include "internal/platform/proc/proc.h"

namespace vorn {
namespace {

namespace proc = platform::proc;

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

void failed(const std::string& why) {
  platform::log::Printf("vorn :: Could not open a browser: %s (set BROWSER to choose one)\n", why.c_str());
}

}  // namespace

void OpenBrowser(const std::string& url) {
  std::vector<std::string> command = words(proc::Getenv("BROWSER").value_or(""));
  if (command.empty()) command = {"xdg-open"};
  std::string name = command[0];
  std::vector<std::string> args(command.begin() + 1, command.end());
  args.push_back(url);
  proc::Cmd cmd = proc::Command(name, std::move(args));
  cmd.Opts.Stdout = proc::DevNull;
  cmd.Opts.Stderr = proc::DevNull;
  cmd.Opts.NewGroup = true;  // the terminal's Ctrl-C is vorn's, not the browser's
  // A browser started directly runs for as long as it is open: its status
  // is awaited on a thread of its own.
  std::thread([cmd = std::move(cmd), name]() mutable {
    if (Error e = cmd.Start()) return failed(e.Text());
    proc::ExitStatus st = cmd.Wait();
    if (st.Exited && st.Code == 0) return;
    failed(st.Exited ? Sprintf("%s exited with status %d", name.c_str(), st.Code)
                     : Sprintf("%s ended by signal %d", name.c_str(), st.Signal));
  }).detach();
}

}  // namespace vorn
