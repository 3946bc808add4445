// The live-reload hub. Pages are registered by the event-stream handler,
// which keeps its response open (Retain) and returns, so an open page costs
// no thread. The hub loop owns the set of pages and pushes every message
// into each page's connection, whose output queue sends it asynchronously
// and in order; a page whose queue has grown past a bound (it stopped
// reading) is dropped, so no page can hold up a broadcast, Reload, the
// keep-alive or another page.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/platform/http/http.h"
#include "internal/vorn/vorn.h"

namespace vorn {
namespace http = platform::http;

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(60);
// Unsent bytes beyond which a page counts as stalled: thousands of messages,
// which a page that reads never comes near.
constexpr uint64_t kMaxQueued = 64 * 1024;

struct Client {
  std::shared_ptr<http::ResponseWriter> w;
};

enum class Kind { Register, Unregister, Message };

struct Event {
  Kind kind;
  std::shared_ptr<Client> client;
  std::string text;
  uint64_t seq = 0;
};

}  // namespace

struct LiveReload::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> inbox;  // hand-offs to the hub loop, in order
  uint64_t posted = 0;      // messages handed in
  uint64_t taken = 0;       // messages the hub loop has taken
  bool stop = false;
  std::thread hub, keepAlive;

  // Confined to the hub loop.
  std::map<Client*, std::shared_ptr<Client>> clients;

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

  void broadcast(const std::string& text) {
    std::string frame = "data: " + text + "\n\n";
    for (auto it = clients.begin(); it != clients.end();) {
      auto& w = it->second->w;
      if (w->Buffered() > kMaxQueued) {
        w->Close();  // stalled: its done signal follows, and finds it gone
        it = clients.erase(it);
        continue;
      }
      // A failing write means the page has gone; its done signal removes it.
      w->Write(frame);
      w->Flush();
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
          break;
        case Kind::Unregister:
          clients.erase(e.client.get());
          break;
        case Kind::Message:
          broadcast(e.text);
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
  // Nothing is flushed yet: the headers leave with the first message.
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

}  // namespace vorn
