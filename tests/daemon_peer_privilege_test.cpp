// Who counts as holding CAP_NET_ADMIN: the process that connected, in the
// daemon's own user namespace. A peer in a user namespace of its own is
// not privileged whatever it holds there; a peer that exited and whose
// number another process took is not judged by that other process. Peers
// are child processes of the test connected to a real listening socket.
#include "daemon_socket_bed.hpp"

#include "daemon/sockets/peer_privilege.hpp"

#include "frontend/runtime_sockets.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <linux/sched.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

using namespace socket_bed;
using ::testing::HasSubstr;

// Clears this process's effective capabilities, keeping the others.
bool drop_effective_caps() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0)
    return false;
  for (auto &set : data)
    set.effective = 0;
  return ::syscall(SYS_capset, &header, data) == 0;
}

int connect_to(int fd, const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

// A child that prepares itself, connects `fd` to `path`, says so on a
// pipe and, unless `exits`, stays until the test lets it go.
class peer_child {
public:
  peer_child(int fd, const std::string &path, const std::function<bool()> &prepare, bool exits) {
    int told[2], release[2];
    if (::pipe(told) != 0 || ::pipe(release) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(told[0]);
      ::close(release[1]);
      char ok = prepare() && connect_to(fd, path) == 0 ? 1 : 0;
      (void)::write(told[1], &ok, 1);
      if (!exits)
        (void)::read(release[0], &ok, 1);
      ::_exit(0);
    }
    ::close(told[1]);
    ::close(release[0]);
    char ok = 0;
    connected_ = ::read(told[0], &ok, 1) == 1 && ok == 1;
    ::close(told[0]);
    release_ = release[1];
    if (exits)
      reap();
  }
  ~peer_child() {
    if (release_ >= 0)
      ::close(release_);
    reap();
  }
  peer_child(const peer_child &) = delete;
  peer_child &operator=(const peer_child &) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

private:
  void reap() {
    if (pid_ > 0 && !reaped_)
      (void)::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

  pid_t pid_ = -1;
  int release_ = -1;
  bool connected_ = false;
  bool reaped_ = false;
};

// A process made to take the number `pid`, holding every capability of
// the test, until it goes.
class process_at {
public:
  explicit process_at(pid_t pid) {
    if (::pipe(release_) != 0)
      return;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    auto wanted = static_cast<std::uint64_t>(pid);
    args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
    args.set_tid_size = 1;
    long made = ::syscall(SYS_clone3, &args, sizeof args);
    if (made == 0) {
      ::close(release_[1]);
      char byte = 0;
      (void)::read(release_[0], &byte, 1);
      ::_exit(0);
    }
    pid_ = static_cast<pid_t>(made);
  }
  ~process_at() {
    for (int fd : release_)
      if (fd >= 0)
        ::close(fd);
    if (pid_ > 0)
      (void)::waitpid(pid_, nullptr, 0);
  }
  process_at(const process_at &) = delete;
  process_at &operator=(const process_at &) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

private:
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class daemon_peer_privilege_test : public ::testing::Test {
protected:
  void SetUp() override {
    if (!this_process_holds_net_admin_here())
      GTEST_SKIP() << "the test's peers are its children, which need CAP_NET_ADMIN to begin with";
    std::filesystem::create_directories(dir_);
    listener_.emplace(path_, SOCK_STREAM, std::nullopt);
  }
  void TearDown() override {
    listener_.reset();
    std::filesystem::remove_all(dir_);
  }

  static bool this_process_holds_net_admin_here() {
    std::optional<std::uint64_t> caps = effective_caps_of(process_status_text("self"));
    return caps && (*caps >> CAP_NET_ADMIN & 1u) != 0;
  }

  // Whether the daemon takes the peer of the connection waiting on the
  // listener as privileged.
  bool next_peer_privileged() {
    veskorind::accepted_connection connection;
    EXPECT_EQ(listener_->accept(connection), veskorind::accept_outcome::accepted);
    bool privileged = veskorind::peer_holds_net_admin(connection.peer);
    ::close(connection.fd);
    return privileged;
  }

  std::string dir_ = temp_dir("privilege");
  std::string path_ = dir_ + "/status";
  std::optional<veskorind::listening_socket> listener_;
};

TEST_F(daemon_peer_privilege_test, a_peer_holds_net_admin_only_in_the_daemons_own_namespace) {
  struct peer_case {
    const char *what;
    std::function<bool()> prepare;
    bool privileged;
  };
  const peer_case cases[] = {
      {"a process with CAP_NET_ADMIN", [] { return true; }, true},
      {"a process of the same user without it", drop_effective_caps, false},
      {"a process in a user namespace of its own, with every capability there",
       [] { return ::unshare(CLONE_NEWUSER) == 0; }, false},
  };
  for (const peer_case &c : cases) {
    SCOPED_TRACE(c.what);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    peer_child child(fd, path_, c.prepare, false);
    if (!child.connected()) {
      ::close(fd);
      if (std::string(c.what).find("namespace") != std::string::npos)
        GTEST_SKIP() << "this system lets no process make a user namespace";
      FAIL() << "the child did not connect";
    }
    EXPECT_EQ(next_peer_privileged(), c.privileged);
    ::close(fd);
  }
}

// The fault: the daemon read the capabilities of whatever process had the
// peer's number when it looked.
TEST_F(daemon_peer_privilege_test, a_peer_whose_number_another_process_took_is_not_privileged) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  pid_t gone = 0;
  {
    // It connects without CAP_NET_ADMIN and exits; the connection lives on
    // in the test, as in a child the peer handed it to.
    peer_child child(fd, path_, drop_effective_caps, true);
    ASSERT_TRUE(child.connected());
    gone = child.pid();
  }
  process_at taker(gone);
  if (taker.pid() != gone) {
    ::close(fd);
    GTEST_SKIP() << "a process cannot be given the number " << gone << " here";
  }
  EXPECT_EQ(effective_caps_of(process_status_text(std::to_string(gone))).value_or(0) >>
                    CAP_NET_ADMIN &
                1u,
            1u)
      << "the number now names a process with CAP_NET_ADMIN";
  EXPECT_FALSE(next_peer_privileged());
  ::close(fd);
}

TEST_F(daemon_peer_privilege_test, control_datagrams_of_a_namespaced_peer_change_nothing) {
  veskorind::socket_settings settings;
  settings.privileged = veskorind::peer_holds_net_admin;
  bed b(learning_rules, settings);
  b.start();
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  peer_child child(
      fd, b.path(control_socket_name), [] { return ::unshare(CLONE_NEWUSER) == 0; }, false);
  if (!child.connected()) {
    ::close(fd);
    GTEST_SKIP() << "this system lets no process make a user namespace";
  }
  ASSERT_EQ(::send(fd, control({add(2, ten(1), ten(1))}).data(), record_size, 0),
            static_cast<ssize_t>(record_size));
  client view(b.path(control_socket_name), SOCK_SEQPACKET); // a privileged one, for contrast
  ASSERT_TRUE(b.run_until([&] { return b.counters().control_datagrams == 1; }));
  EXPECT_EQ(b.counters().control_unprivileged, 1u);
  EXPECT_TRUE(ranges_of(snapshot_lists(), 2).empty());
  EXPECT_THAT(b.log_text(), HasSubstr(fmt::format("pid {} (uid", child.pid())));
  ::close(fd);
  EXPECT_EQ(b.stop(), "");
}

} // namespace
