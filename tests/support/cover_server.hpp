#pragma once
// A small HTTP server on loopback that answers cover-picture requests for tests: fixed
// answers by path, 404 for every other path. Runs on its own thread.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace tunvera::testing {

struct CoverAnswer {
    unsigned status = 200;
    std::string body;
    std::string location;                // sent as Location when not empty (redirects)
    std::function<void()> before_reply;  // run on the server's thread before answering
};

class CoverServer {
  public:
    explicit CoverServer(std::map<std::string, CoverAnswer> answers);
    ~CoverServer();
    CoverServer(const CoverServer&) = delete;
    CoverServer& operator=(const CoverServer&) = delete;

    unsigned port() const { return port_; }
    std::string url(const std::string& path) const;
    int requests() const { return requests_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Some bytes that start like a JPEG file (not a valid picture: nothing checks it).
std::string fake_jpeg(std::size_t size);

}  // namespace tunvera::testing
