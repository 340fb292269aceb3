#pragma once

// One open page: the requests it sends over its WebSocket and the device
// streams opened for it. A page first says hello with its user's token; every
// call made for the page carries that token, so the robot's roles apply per
// user. Requests run on three lanes: Stop all and the emergency stop on their
// own (never behind another call), operator actions, and periodic polls (a
// slow poll never delays a jog). Streams run one thread each, are joined as
// soon as they end, and are all cancelled and joined when the page goes away.
//
// Every message is checked before it is parsed (size, nesting) and every
// field before it is used (type, length, range): a page can get an error
// reply, never the console down.

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link.h"
#include "server.h"

namespace tovak_web {

struct SessionLimits {
  size_t max_message = 64 * 1024;  // bytes of one request
  int max_depth = 16;              // nesting of arrays and objects in a request
  size_t max_streams = 16;         // device streams of one page
  size_t max_control_backlog = 64; // operator actions waiting
  size_t max_poll_backlog = 8;     // polls waiting (the oldest is dropped, answered as such)
  std::chrono::milliseconds jog_max_age{150};
};

class Session : public Page {
 public:
  using Sender = Page::Sender;

  Session(const Link& link, Sender send, SessionLimits limits = {});
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One text message from the page. Never blocks on the robot.
  void onMessage(const std::string& text) override;
  bool loggedIn() const override { return logged_in_.load(); }
  // Stops the lanes and ends every stream; the sender is not used afterwards.
  void close() override;
  // Number of device streams still running (for tests and the log).
  size_t openStreams() override;

 private:
  struct Job {
    Json::Value req;
    Json::Value id;
    std::string call;
    std::chrono::steady_clock::time_point received;
  };
  struct Lane {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool stop = false;
    std::thread thread;
  };
  struct Stream;

  void runLane(Lane& lane);
  void handle(const Job& job);
  Json::Value dispatch(const std::string& call, const Json::Value& req);
  Json::Value hello(const Json::Value& req);
  void watch(const std::string& kind, const std::string& device);
  void unwatch(const std::string& kind, const std::string& device);
  void runCamera(Stream& s, const std::string& device, bool depth);
  void runTactile(Stream& s, const std::string& device);
  void streamFinished(Stream* s);
  void reap();
  void streamEnded(const std::string& kind, const std::string& device, const std::string& error);
  void reject(const Json::Value& id, const std::string& call, const std::string& error);
  void sendJson(const Json::Value& v);
  void sendFrame(uint8_t kind, bool key, const std::string& device, const std::string& data);
  std::string token() const;

  const Link& link_;
  Sender send_;
  SessionLimits limits_;
  Lane stop_;
  Lane control_;
  Lane poll_;

  mutable std::mutex token_m_;
  std::string token_;  // the page's own; empty: the console's --token, if any
  std::atomic<bool> logged_in_{false};

  std::mutex streams_m_;
  std::condition_variable reap_cv_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Stream>> streams_;  // (kind, device)
  std::vector<std::unique_ptr<Stream>> ended_;  // ended by themselves, joined by the reaper
  bool closed_ = false;
  std::thread reaper_;
};

}  // namespace tovak_web
