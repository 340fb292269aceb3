#pragma once

// One open page: its WebSocket, the requests it sends and the device streams
// opened for it. Requests run on two lanes (operator actions, periodic
// polls) so a slow poll never delays a jog; streams run one thread each and
// are all cancelled and joined when the page goes away.

#include <json/json.h>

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

#include "link.h"

namespace tovak_web {

class Session {
 public:
  // Sends one WebSocket message (text or binary); false once the page is gone.
  using Sender = std::function<bool(bool binary, const char* data, size_t size)>;

  Session(const Link& link, Sender send);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One text message from the page (a JSON request). Never blocks on the robot.
  void onMessage(const std::string& text);
  // Stops the lanes and ends every stream; the sender is not used afterwards.
  void close();

  // Number of device streams still running (for tests and the log).
  size_t openStreams();

 private:
  struct Job {
    Json::Value req;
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
  void watch(const std::string& kind, const std::string& device);
  void unwatch(const std::string& kind, const std::string& device);
  void runCamera(Stream& s, const std::string& device, bool depth);
  void runTactile(Stream& s, const std::string& device);
  void streamEnded(const std::string& kind, const std::string& device, const std::string& error);
  void sendJson(const Json::Value& v);
  void sendFrame(uint8_t kind, bool key, const std::string& device, const std::string& data);

  const Link& link_;
  Sender send_;
  Lane control_;
  Lane poll_;
  std::mutex streams_m_;
  std::map<std::string, std::unique_ptr<Stream>> streams_;
  bool closed_ = false;
};

}  // namespace tovak_web
