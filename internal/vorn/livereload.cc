// The live-reload hub. Pages are registered by the event-stream handler,
// which keeps its response open (Retain) and returns, so an open page costs
// no thread. The hub loop owns the set of pages and pushes every message
// into each page's connection, whose output queue sends it asynchronously
// and in order; a page whose queue has grown past a bound (it stopped
// reading) is dropped, so no page can hold up a broadcast, Reload, the
// keep-alive or another page.
//
// The hub also keeps the current build. A page is told it as its first
// message, so a page that connects late (it fetched its bundle before a
// rebuild, or its stream was away) learns what it missed: messages are not
// kept, the state is.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "internal/platform/http/http.h"
#include "internal/vorn/livereload.h"

namespace vorn {
namespace http = platform::http;

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(60);
// Unsent bytes beyond which a page counts as stalled: many messages, which a
// page that reads never comes near. (A failed build's event carries its
// messages, so it is larger than a plain "reload".)
constexpr uint64_t kMaxQueued = 1024 * 1024;
// How soon a page's stream reconnects after it was cut (the browser's own
// default is a few seconds).
constexpr const char* kRetry = "retry: 1000\n";
// A failed build's event carries at most this many messages.
constexpr size_t kMaxMessages = 20;

struct Client {
  std::shared_ptr<http::ResponseWriter> w;
};

enum class Kind { Register, Unregister, Message, Build };

struct Event {
  Kind kind;
  std::shared_ptr<Client> client;
  std::string text;
  uint64_t seq = 0;
  std::shared_ptr<BuildNews> news;
};

std::string newServerID() {
  std::random_device rd;
  uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return Sprintf("%016llx", static_cast<unsigned long long>(v));
}

// A source line longer than this (minified code) is cut to a window around
// the column, so one event stays small.
constexpr size_t kMaxLineText = 400;

nlohmann::json locationJSON(const platform::esbuild::Message& m, const std::string& text) {
  nlohmann::json j = {{"text", text}};
  if (m.Location && !m.Location->File.empty()) {
    const auto& l = *m.Location;
    std::string line = l.LineText;
    size_t column = static_cast<size_t>(std::max(l.Column, 0));
    if (line.size() > kMaxLineText) {
      size_t from = column > kMaxLineText / 4 ? column - kMaxLineText / 4 : 0;
      // Cut on character boundaries of UTF-8.
      while (from > 0 && (static_cast<unsigned char>(line[from]) & 0xc0) == 0x80) --from;
      size_t to = std::min(line.size(), from + kMaxLineText);
      while (to < line.size() && (static_cast<unsigned char>(line[to]) & 0xc0) == 0x80) ++to;
      line = line.substr(from, to - from);
      column -= from;
    }
    j["file"] = l.File;
    j["line"] = l.Line;
    j["column"] = column;
    j["length"] = l.Length;
    j["lineText"] = line;
  }
  return j;
}

nlohmann::json messageJSON(const platform::esbuild::Message& m) {
  nlohmann::json j = locationJSON(m, m.Text);
  if (!m.PluginName.empty()) j["plugin"] = m.PluginName;
  if (!m.Notes.empty()) {
    nlohmann::json notes = nlohmann::json::array();
    for (const auto& n : m.Notes) {
      platform::esbuild::Message as;
      as.Location = n.Location;
      notes.push_back(locationJSON(as, n.Text));
    }
    j["notes"] = std::move(notes);
  }
  return j;
}

}  // namespace

struct LiveReload::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> inbox;  // hand-offs to the hub loop, in order
  uint64_t posted = 0;      // messages handed in
  uint64_t taken = 0;       // messages the hub loop has taken
  bool stop = false;
  std::thread hub, keepAlive;

  const std::string serverID = newServerID();

  // Confined to the hub loop.
  std::map<Client*, std::shared_ptr<Client>> clients;
  std::string current;                     // the current build's event, for pages that connect
  uint64_t reloadAt = 0;                   // the last good build that pages must reload for
  std::map<std::string, uint64_t> styles;  // sheet URL -> the build that last changed it since

  // The "build" event of a build, and the state it leaves.
  std::string buildEvent(const BuildNews& n) {
    if (n.Ok && !n.StylesOnly && !n.Unchanged) {
      reloadAt = n.Number;
      styles.clear();
    } else if (n.Ok) {
      for (const auto& url : n.Sheets) styles[url] = n.Number;
    }
    nlohmann::json j = {
        {"build", n.Number}, {"server", serverID}, {"ok", n.Ok}, {"reload", reloadAt}, {"styles", styles}};
    if (!n.Ok) {
      j["error"] = n.Error;
      nlohmann::json errors = nlohmann::json::array();
      for (size_t i = 0; i < n.Errors.size() && i < kMaxMessages; ++i) errors.push_back(messageJSON(n.Errors[i]));
      j["errors"] = std::move(errors);
    }
    // Messages quote user source, which need not be UTF-8.
    return "event: build\ndata: " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
  }

  void deliver(Client& c, const std::string& frame) {
    // A failing write means the page has gone; its done signal removes it.
    (void)c.w->Write(frame);
    (void)c.w->Flush();
  }

  void push(Event e) {
    {
      std::lock_guard lock(mu);
      inbox.push_back(std::move(e));
    }
    cv.notify_all();
  }

  // Hands a message to the hub loop and returns once the loop has taken it.
  void send(const std::string& text) {
    std::unique_lock lock(mu);
    uint64_t seq = ++posted;
    inbox.push_back({Kind::Message, nullptr, text, seq});
    cv.notify_all();
    cv.wait(lock, [&] { return taken >= seq || stop; });
  }

  void broadcast(const std::string& frame) {
    for (auto it = clients.begin(); it != clients.end();) {
      auto& w = it->second->w;
      if (w->Buffered() > kMaxQueued) {
        w->Close();  // stalled: its done signal follows, and finds it gone
        it = clients.erase(it);
        continue;
      }
      deliver(*it->second, frame);
      ++it;
    }
  }

  void hubLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || !inbox.empty(); });
      if (stop) return;
      Event e = std::move(inbox.front());
      inbox.pop_front();
      if (e.kind == Kind::Message) {
        taken = e.seq;
        cv.notify_all();
      }
      lock.unlock();
      switch (e.kind) {
        case Kind::Register:
          clients[e.client.get()] = e.client;
          deliver(*e.client, kRetry + (current.empty() ? "\n" : current));
          break;
        case Kind::Unregister:
          clients.erase(e.client.get());
          break;
        case Kind::Message:
          broadcast("data: " + e.text + "\n\n");
          break;
        case Kind::Build:
          current = buildEvent(*e.news);
          // Older pages reload on "reload"; this page's script acts on the event.
          broadcast(e.news->Ok && !e.news->Unchanged ? current + "data: reload\n\n" : current);
          break;
      }
      e.client.reset();
      lock.lock();
    }
  }

  // Ticks every period from Start; a tick that falls due while the last
  // hand-off is still waiting is dropped, not queued.
  void keepAliveLoop() {
    auto next = std::chrono::steady_clock::now() + kKeepAlive;
    std::unique_lock lock(mu);
    for (;;) {
      if (cv.wait_until(lock, next, [&] { return stop; })) return;
      lock.unlock();
      send("waiting");
      lock.lock();
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += kKeepAlive;
    }
  }
};

LiveReload::LiveReload() : state_(std::make_shared<State>()) {}

LiveReload::~LiveReload() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->hub.joinable()) state_->hub.join();
  if (state_->keepAlive.joinable()) state_->keepAlive.join();
  state_->clients.clear();
}

std::shared_ptr<LiveReload> NewLiveReload() { return std::make_shared<LiveReload>(); }

void LiveReload::Start() {
  auto s = state_.get();
  s->hub = std::thread([s] { s->hubLoop(); });
  s->keepAlive = std::thread([s] { s->keepAliveLoop(); });
}

void LiveReload::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  if (!w.CanFlush()) {
    http::WriteError(w, "Streaming unsupported!", 500);
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  // The hub loop sends the headers with the current build.
  auto client = std::make_shared<Client>(Client{w.Retain()});
  state_->push({Kind::Register, client, {}, 0});
  std::weak_ptr<State> weak = state_;
  client->w->OnDone([weak, c = std::weak_ptr<Client>(client)] {
    auto s = weak.lock();
    auto client = c.lock();
    if (s && client) s->push({Kind::Unregister, client, {}, 0});
  });
}

void LiveReload::Reload() { state_->send("reload"); }

void LiveReload::Publish(BuildNews news) {
  state_->push({Kind::Build, nullptr, {}, 0, std::make_shared<BuildNews>(std::move(news))});
}

const std::string& LiveReload::ServerID() const { return state_->serverID; }

}  // namespace vorn
