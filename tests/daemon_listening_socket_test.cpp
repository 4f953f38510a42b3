// The listening sockets and the runtime directory: a socket file is
// replaced only when it is stale, and made with its mode and group; the
// listeners leave the poll set while descriptors run short, so that the
// loop sleeps, and come back when a peer closes; each user holds a bounded
// number of connections; the group given to the daemon reaches it.
#include "daemon_socket_bed.hpp"

#include "daemon/privilege.hpp"
#include "daemon/run.hpp"

#include "frontend/runtime_sockets.hpp"

#include "client/daemon_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

using namespace socket_bed;
using ::testing::HasSubstr;

// Plain numeric ids, so no lookup in the user or group database is needed. Both differ from root's
// 0, which the membership test at the end relies on.
constexpr gid_t nogroup = 65534;
constexpr uid_t nobody = 65534;

TEST(daemon_listening_socket_test, a_stale_socket_file_is_replaced_and_a_live_one_is_not_taken) {
  std::string dir = temp_dir("claim");
  std::filesystem::create_directories(dir);
  std::string path = dir + "/control";
  {
    // A socket file left by a process that is gone.
    int old = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(old, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ::close(old);
  }
  {
    std::optional<gid_t> group;
    if (::geteuid() == 0)
      group = nogroup;
    veskorind::listening_socket replaced(path, SOCK_SEQPACKET, group);
    struct stat made {};
    ASSERT_EQ(::lstat(path.c_str(), &made), 0);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    EXPECT_EQ(made.st_mode & 0777, 0660u);
    if (group) {
      EXPECT_EQ(made.st_gid, *group);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1)
        << "nothing is left of the private directory it was made in";
    try {
      veskorind::listening_socket second(path, SOCK_SEQPACKET, std::nullopt);
      ADD_FAILURE() << "a live socket was taken over";
    } catch (const std::runtime_error &error) {
      EXPECT_THAT(error.what(), HasSubstr("is held by a running daemon"));
    }
    EXPECT_TRUE(client(path, SOCK_SEQPACKET).connected()) << "the first still answers";
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed when it closes";
  std::ofstream(path) << "not a socket";
  EXPECT_THROW(veskorind::listening_socket(path, SOCK_SEQPACKET, std::nullopt), std::runtime_error);
  std::filesystem::remove_all(dir);
}

TEST(daemon_listening_socket_test, a_daemon_whose_sockets_are_held_by_another_exits_1) {
  daemon_bed::temp_file rules("held-rules.txt", learning_rules);
  std::string runtime = temp_dir("held");
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms(0750));
  veskorind::listening_socket running(runtime + "/" + events_socket_name, SOCK_SEQPACKET,
                                      std::nullopt);
  veskorind::daemon_options options;
  options.rules = rules.path();
  options.runtime_dir = runtime;
  options.queues = {0};
  daemon_bed::fake_clock clock;
  daemon_bed::queue_record record;
  bool bound = false;
  veskorind::daemon_environment environment{
      .open_queue =
          [&](std::span<const std::uint16_t>) -> std::unique_ptr<veskorind::packet_queue> {
        bound = true;
        return std::make_unique<daemon_bed::fake_queue>(record);
      },
      .time = &clock,
      .missing_privilege = [] { return std::string(); },
      .tell_manager = {},
      .peer_privileged = {},
      .open_captures = {},
      .log = {},
      .open_fast_path = {},
      .read_queue_rules = {},
  };
  std::ostringstream out, err;
  EXPECT_EQ(veskorind::run_daemon(options, environment, out, err), 1);
  EXPECT_FALSE(bound);
  EXPECT_THAT(err.str(), HasSubstr(runtime + "/events is held by a running daemon"));
  EXPECT_THAT(err.str(), HasSubstr("nothing bound"));
  EXPECT_FALSE(std::filesystem::exists(runtime + "/control")) << "the sockets made are removed";
  EXPECT_TRUE(std::filesystem::exists(runtime + "/events"));
  EXPECT_EQ(kernel::leftovers(), "");
  std::filesystem::remove_all(runtime);
}

// Puts the process's descriptor limit back when it goes.
class descriptor_limit {
public:
  // Lowers only the soft limit and keeps the hard one, so that an unprivileged process can raise
  // it again afterwards. Descriptors already open stay open; the limit only stops new ones.
  explicit descriptor_limit(rlim_t soft) {
    (void)::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~descriptor_limit() { (void)::setrlimit(RLIMIT_NOFILE, &saved_); }
  descriptor_limit(const descriptor_limit &) = delete;
  descriptor_limit &operator=(const descriptor_limit &) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

private:
  rlimit saved_{};
  bool ok_ = false;
};

// The fault: with no descriptor left, the listener stayed readable and
// the loop woke for it over and over, at 100 % of a core.
TEST(daemon_listening_socket_test,
     the_loop_sleeps_while_descriptors_run_short_and_wakes_when_a_peer_closes) {
  struct limit_case {
    const char *what;
    int reserve;
  };
  for (const limit_case c :
       {limit_case{"below the reserve", 16}, limit_case{"the system has none left", 0}}) {
    SCOPED_TRACE(c.what);
    veskorind::socket_settings settings;
    settings.descriptor_reserve = c.reserve;
    bed b(learning_rules, settings);
    b.start();
    std::vector<std::unique_ptr<client>> peers;
    {
      // Room for five peers' ends and one connection accepted.
      descriptor_limit low(static_cast<rlim_t>(veskorind::open_descriptors() + c.reserve + 6));
      ASSERT_TRUE(low.ok());
      for (int i = 0; i < 5; ++i) {
        peers.push_back(std::make_unique<client>(b.path(status_socket_name), SOCK_STREAM));
        ASSERT_TRUE(peers.back()->connected());
      }
      ASSERT_TRUE(b.run_until([&] { return !b.sockets->accepting(); }));
      std::size_t taken = b.sockets->connections();
      EXPECT_LT(taken, peers.size());
      for (int turn = 0; turn < 3; ++turn)
        EXPECT_TRUE(b.step().idle) << "connections wait, and the loop sleeps";
      // A peer closes: waiting ones are taken, and the loop sleeps again.
      peers.front()->close();
      ASSERT_TRUE(b.run_until([&] { return b.sockets->accepting(); }));
      ASSERT_TRUE(b.run_until([&] { return !b.sockets->accepting(); }));
      EXPECT_GE(b.sockets->connections(), taken);
      EXPECT_TRUE(b.step().idle);
    }
    std::string log = b.log_text();
    EXPECT_THAT(log, HasSubstr("the local sockets take no connection until a peer closes"));
    EXPECT_EQ(log.find("take no connection"), log.rfind("take no connection")) << "logged once";
    peers.clear();
    ASSERT_TRUE(b.run_until([&] { return b.sockets->connections() == 0; }));
    EXPECT_EQ(b.stop(), "");
  }
}

TEST(daemon_listening_socket_test, a_user_holds_at_most_its_share_of_connections) {
  veskorind::socket_settings settings;
  settings.connections_per_uid = 3;
  bed b(learning_rules, settings);
  b.start();
  std::vector<std::unique_ptr<client>> peers;
  for (const char *name : {status_socket_name, control_socket_name, events_socket_name,
                           status_socket_name, control_socket_name}) {
    peers.push_back(std::make_unique<client>(
        b.path(name), name == status_socket_name ? SOCK_STREAM : SOCK_SEQPACKET));
    std::size_t held = std::min<std::size_t>(peers.size(), 3);
    ASSERT_TRUE(b.run_until([&] {
      return b.sockets->connections() == held && (peers.size() <= 3 || peers.back()->ended());
    }));
  }
  std::string log = b.log_text();
  const std::string told =
      fmt::format("uid {} holds 3 connections to the daemon's sockets", ::geteuid());
  EXPECT_THAT(log, HasSubstr(told));
  EXPECT_EQ(log.find(told), log.rfind(told)) << "logged once";
  peers[0]->close();
  ASSERT_TRUE(b.run_until([&] { return b.sockets->connections() == 2; }));
  client again(b.path(control_socket_name), SOCK_SEQPACKET);
  ASSERT_TRUE(again.send(control({add(2, ten(1), ten(1))})));
  EXPECT_TRUE(reply_to(b, again)) << "taken once one of the three closed";
  EXPECT_EQ(b.stop(), "");
}

// The fault: a user at its limit that reconnected at once kept the loop
// accepting and closing, every connection that waited in one turn and
// turn after turn.
TEST(daemon_listening_socket_test, a_turn_takes_its_budget_and_a_user_over_its_limit_pauses) {
  veskorind::socket_settings settings;
  settings.connections_per_uid = 20;
  settings.accepts_per_turn = 8;
  bed b(learning_rules, settings);
  b.start();
  std::vector<std::unique_ptr<client>> peers;
  for (int i = 0; i < 30; ++i) {
    peers.push_back(std::make_unique<client>(b.path(status_socket_name), SOCK_STREAM));
    ASSERT_TRUE(peers.back()->connected());
  }
  auto closed = [&] {
    return std::count_if(peers.begin(), peers.end(), [](const auto &p) { return p->ended(); });
  };
  for (std::size_t held : {8u, 16u, 20u}) {
    ASSERT_FALSE(b.step().idle);
    EXPECT_EQ(b.sockets->connections(), held) << "a turn takes at most its budget";
  }
  EXPECT_EQ(closed(), 1) << "the one over the limit in the third turn, and the socket pauses";
  for (int turn = 0; turn < 3; ++turn)
    EXPECT_TRUE(b.step().idle) << "the socket is out of the poll set";
  for (int pause = 2; pause <= 3; ++pause) {
    b.move_ticks(HZ / 5);
    ASSERT_FALSE(b.step().idle);
    EXPECT_EQ(closed(), pause) << "one more after each pause";
    EXPECT_TRUE(b.step().idle);
  }
  b.move_ticks(HZ);
  std::string log = b.log_text();
  const std::string told =
      fmt::format("uid {} holds 20 connections to the daemon's sockets", ::geteuid());
  EXPECT_EQ(log.find(told), log.rfind(told)) << "logged once";
  EXPECT_THAT(log, HasSubstr("2 more connections over a user's limit closed not logged"));
  EXPECT_EQ(b.stop(), "");
}

// The fault: the warning was logged again each time the user went over
// its limit once more, 1,182 lines in 5 s.
TEST(daemon_listening_socket_test, a_user_going_over_its_limit_again_and_again_is_told_once) {
  veskorind::socket_settings settings;
  settings.connections_per_uid = 1;
  bed b(learning_rules, settings);
  b.start();
  constexpr int times = 20;
  for (int i = 0; i < times; ++i) {
    client held(b.path(control_socket_name), SOCK_SEQPACKET);
    ASSERT_TRUE(b.run_until([&] { return b.sockets->connections() == 1; }));
    client over(b.path(control_socket_name), SOCK_SEQPACKET);
    ASSERT_TRUE(b.run_until([&] { return over.ended(); }));
    held.close();
    ASSERT_TRUE(b.run_until([&] { return b.sockets->connections() == 0; }));
  }
  b.move_ticks(HZ);
  std::string log = b.log_text();
  const std::string told = fmt::format("uid {} holds 1 connections", ::geteuid());
  EXPECT_EQ(log.find(told), log.rfind(told)) << "logged once";
  EXPECT_THAT(log, HasSubstr(fmt::format("{} more connections over a user's limit closed not "
                                         "logged",
                                         times - 1)));
  EXPECT_EQ(b.stop(), "");
}

TEST(daemon_listening_socket_test, the_runtime_directory_gets_the_group_and_a_member_reads_status) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving files to a group and becoming a member needs root";
  std::string runtime = temp_dir("group-runtime");
  ASSERT_EQ(veskorind::prepare_runtime_dir(runtime, nogroup), "");
  struct stat made {};
  ASSERT_EQ(::stat(runtime.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0750u);
  EXPECT_EQ(made.st_gid, nogroup);
  veskorind::socket_settings settings;
  settings.runtime_dir = runtime;
  settings.group = nogroup;
  bed b(learning_rules, settings);
  b.start("add 2 10.0.0.1\n");
  // A member of the group, neither root nor the owner, asks for status.
  pid_t member = ::fork();
  ASSERT_GE(member, 0);
  if (member == 0) {
    gid_t groups[] = {nogroup};
    bool became = ::setgroups(1, groups) == 0 && ::setgid(nogroup) == 0 && ::setuid(nobody) == 0;
    bool told = false;
    bool unreachable = false;
    std::string problem =
        became
            ? query_status(
                  runtime, status_query{},
                  [&told](const nlohmann::ordered_json &line) { told |= line["type"] == "daemon"; },
                  unreachable)
            : "cannot become a member";
    if (!problem.empty())
      std::fprintf(stderr, "member: %s\n", problem.c_str());
    ::_exit(problem.empty() && told ? 0 : 1);
  }
  int exited = static_cast<int>(::syscall(SYS_pidfd_open, member, 0));
  ASSERT_GE(exited, 0);
  b.wake_on(exited);
  int status = -1;
  ASSERT_TRUE(b.run_until([&] { return ::waitpid(member, &status, WNOHANG) == member; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(b.counters().status_requests, 1u);
  EXPECT_EQ(b.stop(), "");
  ::close(exited);
}

} // namespace
