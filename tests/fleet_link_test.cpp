// The bridge's control link against a stand-in for the daemon's control
// socket: replies are read and checked when the daemon sends them, and a
// daemon that sends none is never waited for.
#include "bridge/daemon_link.hpp"

#include "frontend/runtime_sockets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using ::testing::HasSubstr;

// A control socket in a directory of its own; each datagram it takes is
// answered with what `reply` makes of it ("" for no answer).
class control_stand_in {
public:
  explicit control_stand_in(std::function<std::string(std::size_t records)> reply)
      : reply_(std::move(reply)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("fleet-link-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (dir_ / control_socket_name).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~control_stand_in() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] std::string dir() const { return dir_.string(); }
  [[nodiscard]] std::size_t records() const { return records_; }

private:
  void serve() {
    int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0)
      return;
    std::vector<char> buffer(65536);
    for (ssize_t n; (n = ::recv(peer, buffer.data(), buffer.size(), 0)) > 0;) {
      std::size_t count = static_cast<std::size_t>(n) / record_size;
      records_ += count;
      if (std::string answer = reply_(count); !answer.empty())
        (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(peer);
  }

  std::function<std::string(std::size_t)> reply_;
  std::filesystem::path dir_;
  int listener_ = -1;
  std::atomic<std::size_t> records_{0};
  std::thread thread_;
};

std::vector<record> adds(std::size_t count) {
  std::vector<record> records;
  for (u32 i = 0; i < count; ++i)
    records.push_back(record{.op = VESKORIN_OP_ADD, .id = 2, .low = i, .high = i, .expiry = 0});
  return records;
}

struct logged {
  std::vector<std::string> lines;
  fleet::log_fn fn() {
    return [this](const char *level, const std::string &line) {
      lines.push_back(std::string(level) + ": " + line);
    };
  }
  [[nodiscard]] std::string all() const {
    std::string text;
    for (const std::string &line : lines)
      text += line + "\n";
    return text;
  }
};

TEST(fleet_link, replies_are_checked_as_they_come) {
  control_stand_in daemon([](std::size_t records) {
    if (records == 2)
      return std::string(R"({"type":"control","records":0,"log":[]})");
    if (records == 3)
      return std::string(R"({"type":"error","message":"requests need CAP_NET_ADMIN"})");
    return R"({"type":"control","records":)" + std::to_string(records) +
           R"(,"log":["veskorin: lookup_exact failed"]})";
  });
  logged log;
  fleet::control_link link(daemon.dir(), log.fn());
  for (std::size_t count : {1, 2, 3, 4})
    ASSERT_EQ(link.send(adds(count)), "");
  // The stand-in answers on its own thread: the link reads what came.
  for (int i = 0; i < 200 && log.lines.size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    link.read_replies();
  }
  EXPECT_EQ(link.refused_replies(), 2u) << log.all();
  EXPECT_THAT(log.all(), HasSubstr("carried out 0 of the 2 records"));
  EXPECT_THAT(log.all(), HasSubstr("refused a control datagram: requests need CAP_NET_ADMIN"));
  EXPECT_THAT(log.all(), HasSubstr("on a control datagram: veskorin: lookup_exact failed"));
}

TEST(fleet_link, a_daemon_that_never_replies_is_not_waited_for) {
  control_stand_in daemon([](std::size_t) { return std::string(); });
  logged log;
  fleet::control_link link(daemon.dir(), log.fn());
  // More datagrams than the link keeps count of, large ones among them.
  for (int i = 0; i < 1100; ++i)
    ASSERT_EQ(link.send(adds(i % 100 == 0 ? 5000 : 1)), "") << i;
  link.close();
  EXPECT_TRUE(log.lines.empty()) << log.all();
  EXPECT_EQ(link.refused_replies(), 0u);
}

TEST(fleet_link, no_daemon_is_a_message) {
  logged log;
  fleet::control_link link("/nonexistent-veskorin-dir", log.fn());
  EXPECT_THAT(link.send(adds(1)), HasSubstr("no daemon is running"));
}

} // namespace
