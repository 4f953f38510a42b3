// The bridge's control link against a stand-in for the daemon's control
// socket, which answers with the daemon's own replies: replies are read
// and checked when the daemon sends them, a refused record is handed back
// and leaves the mirror without its range, and a daemon that sends none
// is never waited for.
#include "bridge/daemon_link.hpp"
#include "daemon/sockets/control_answer.hpp"
#include "daemon/sockets/daemon_requests.hpp"

#include "frontend/runtime_sockets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A control socket in a directory of its own; each datagram it takes is
// answered with what `reply` makes of its records ("" for no answer).
using reply_fn = std::function<std::string(const std::vector<record> &records)>;

class control_stand_in {
public:
  explicit control_stand_in(reply_fn reply) : reply_(std::move(reply)) {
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
  // Waits until `datagrams` were answered: their replies are then waiting
  // on the link's socket.
  void wait_answered(std::size_t datagrams) {
    std::unique_lock lock(mutex_);
    answered_changed_.wait(lock, [&] { return answered_ >= datagrams; });
  }

private:
  void serve() {
    int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0)
      return;
    std::vector<char> buffer(65536);
    for (ssize_t n; (n = ::recv(peer, buffer.data(), buffer.size(), 0)) > 0;) {
      std::vector<record> records =
          decode_native(
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(buffer.data()),
                                            static_cast<std::size_t>(n)))
              .records;
      records_ += records.size();
      if (std::string answer = reply_(records); !answer.empty())
        (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      std::lock_guard lock(mutex_);
      ++answered_;
      answered_changed_.notify_all();
    }
    ::close(peer);
  }

  reply_fn reply_;
  std::filesystem::path dir_;
  int listener_ = -1;
  std::atomic<std::size_t> records_{0};
  std::mutex mutex_;
  std::condition_variable answered_changed_;
  std::size_t answered_ = 0;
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

// The daemon's reply to `records` when the list held none of their
// ranges before and holds those of `kept` after; with the module's log
// lines `log`.
std::string reply_to(const std::vector<record> &records, const std::set<u32> &kept,
                     std::vector<std::string> log = {}) {
  veskorind::range_states before, after;
  for (const record &r : records) {
    veskorind::range_key key{r.id, r.low, r.high};
    before[key] = veskorind::held_range::nothing;
    after[key] =
        kept.contains(r.low) ? veskorind::held_range::static_entry : veskorind::held_range::nothing;
  }
  return control_reply_text(veskorind::reply_of(records, before, after, std::move(log)));
}

std::set<u32> all_but(std::size_t count, std::set<u32> refused) {
  std::set<u32> kept;
  for (u32 i = 0; i < count; ++i)
    if (!refused.contains(i))
      kept.insert(i);
  return kept;
}

TEST(fleet_link, refused_records_are_logged_counted_and_handed_back) {
  control_stand_in daemon([](const std::vector<record> &records) {
    switch (records.size()) {
    case 1:
      return reply_to(records, all_but(1, {}));
    case 2: // the module had no memory for the second
      return reply_to(records, all_but(2, {1}));
    case 3:
      return veskorind::error_reply("requests need CAP_NET_ADMIN");
    case 4:
      return reply_to(records, all_but(4, {}), {"veskorin: lookup_exact failed"});
    default: // more refused than a reply names
      return reply_to(records, {});
    }
  });
  logged log;
  std::vector<record> handed;
  std::size_t untold = 0;
  fleet::control_link link(
      daemon.dir(), log.fn(),
      fleet::refusal_handler{.record_refused = [&](const record &r) { handed.push_back(r); },
                             .refusals_untold = [&] { ++untold; }});
  for (std::size_t count : {1, 2, 3, 4, 100})
    ASSERT_EQ(link.send(adds(count)), "");
  daemon.wait_answered(5);
  link.read_replies();
  EXPECT_EQ(link.refused_replies(), 3u) << log.all();
  EXPECT_EQ(link.refused_records(), 1u + 3u + 100u);
  EXPECT_THAT(log.all(), HasSubstr("carried out 1 of the 2 records of a control datagram and "
                                   "refused 1, the first 'add 2 0.0.0.1' (the module had no "
                                   "memory for the entry or its list)"));
  EXPECT_THAT(log.all(), HasSubstr("carried out 0 of the 100 records of a control datagram and "
                                   "refused 100, the first 'add 2 0.0.0.0'"));
  EXPECT_THAT(log.all(), HasSubstr("refused a control datagram: requests need CAP_NET_ADMIN"));
  EXPECT_THAT(log.all(), HasSubstr("on a control datagram: veskorin: lookup_exact failed"));
  EXPECT_THAT(log.all(), Not(HasSubstr("carried out 4")));
  // The one of the second datagram, then the 64 a reply names of the last.
  ASSERT_EQ(handed.size(), 1u + 64u);
  EXPECT_EQ(handed[0].op, u32{VESKORIN_OP_ADD});
  EXPECT_EQ(handed[0].low, 1u);
  EXPECT_EQ(handed[1].low, 0u);
  EXPECT_EQ(untold, 2u); // the datagram refused whole, the last one
}

TEST(fleet_link, a_refused_add_is_sent_again_by_the_next_put) {
  fleet::list_mirror mirror;
  mirror.reset({{2, {}}});
  const fleet::shared_entry entry{.list = 2, .low = 7, .high = 9};
  std::optional<record> add = mirror.update(entry, true);
  ASSERT_TRUE(add);
  mirror.refused(*add);
  EXPECT_TRUE(mirror.lists().at(2).empty());
  EXPECT_TRUE(mirror.update(entry, true)); // sent again
  EXPECT_FALSE(mirror.update(entry, true));
  // A refused DEL: the daemon did not hold the range either.
  std::optional<record> del = mirror.update(entry, false);
  ASSERT_TRUE(del);
  mirror.refused(*del);
  EXPECT_TRUE(mirror.update(entry, true));
}

TEST(fleet_link, a_daemon_that_never_replies_is_not_waited_for) {
  control_stand_in daemon([](const std::vector<record> &) { return std::string(); });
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
