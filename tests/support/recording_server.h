// An in-process HTTP server on 127.0.0.1 that records every request and answers through a
// handler the test sets.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qt::testing {

// One request as captured, with every field copied out of the httplib request so it outlives the
// handler.
struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  int remotePort = 0;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit RecordingServer(Handler handler = nullptr) : handler_(std::move(handler)) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The request is recorded before the handler runs, so a test that has the answer also
        // finds the request in requests().
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back({req.method, req.path, req.headers, req.body, req.remote_port});
      }
      if (handler_) {
        handler_(req, res);
      } else {
        // Without a handler, every request gets 201 and an empty body.
        res.status = 201;
      }
    };
    // Each route matches any path; only GET, POST and PUT are recorded.
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Put(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor waits until the server runs, so a test can send as soon as construction
    // returns.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~RecordingServer() {
    // stop() lets listen_after_bind return, so the join can finish.
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so callers can read it while the server thread keeps
  // appending.
  std::vector<RecordedRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  int port_ = 0;
};

}  // namespace qt::testing
