// veskorin reload against a stand-in for the daemon's control socket: it
// sends the request, waits for the one reply, and its exit status and
// output follow the answer (0 reloaded, 1 the rules in place kept with the
// reason, 2 no daemon, a refusal or no answer).
#include "tools/reload_command.hpp"

#include "client/daemon_client.hpp"
#include "tools/commands.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

// A control socket in a directory of the test's own that takes one
// connection, keeps what it was sent and answers `reply` (or closes).
class fake_daemon {
public:
  explicit fake_daemon(std::string reply)
      : dir_(std::filesystem::path(::testing::TempDir()) /
             ("reload-" + std::to_string(::getpid()) + "-" + std::to_string(++made_))) {
    std::filesystem::create_directories(dir_);
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (dir_ / control_socket_name).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    server_ = std::thread([this, reply = std::move(reply)] {
      int peer = ::accept(listener_, nullptr, nullptr);
      if (peer < 0)
        return;
      char request[64];
      ssize_t got = ::recv(peer, request, sizeof request, 0);
      if (got > 0)
        received_.assign(request, static_cast<std::size_t>(got));
      if (!reply.empty())
        (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(peer);
    });
  }
  ~fake_daemon() {
    if (server_.joinable())
      server_.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] std::string dir() const { return dir_.string(); }
  // What the command sent; read after it returned, once the server is done.
  [[nodiscard]] const std::string &received() {
    if (server_.joinable())
      server_.join();
    return received_;
  }

private:
  static inline int made_ = 0;
  std::filesystem::path dir_;
  int listener_ = -1;
  std::thread server_;
  std::string received_;
};

TEST(tools_reload_test, the_exit_status_and_output_follow_the_answer) {
  struct answer_case {
    const char *reply;
    int status;
    const char *out;
    const char *err;
  };
  const answer_case cases[] = {
      {R"({"type":"reload","ok":true,"message":"rules reloaded from /etc/r.txt: 3 rules"})",
       exit_ok, "rules reloaded from /etc/r.txt: 3 rules\n", ""},
      {R"({"type":"reload","ok":false,"message":"/etc/r.txt:4: unknown option '--bogus'\n/etc/r.txt not reloaded: the rules in place stay"})",
       exit_bad_input, "",
       "/etc/r.txt:4: unknown option '--bogus'\n/etc/r.txt not reloaded: the rules in place "
       "stay\n"},
      {R"({"type":"error","message":"requests are taken from privileged peers only"})",
       exit_unreachable, "", "the daemon refused: requests are taken from privileged peers only\n"},
      {"not json", exit_unreachable, "",
       "the daemon's answer is not one this command knows: not json\n"},
      {"", exit_unreachable, "", "the daemon closed the connection without an answer\n"},
  };
  for (const answer_case &c : cases) {
    SCOPED_TRACE(c.reply);
    std::ostringstream out, err;
    int status = -1;
    std::string received;
    {
      fake_daemon daemon(c.reply);
      status = run_reload(reload_options{.runtime_dir = daemon.dir()}, out, err);
      received = daemon.received();
    }
    EXPECT_EQ(received, "reload");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(tools_reload_test, no_daemon_is_told_and_nothing_reloaded) {
  std::ostringstream out, err;
  EXPECT_EQ(run_reload(reload_options{.runtime_dir = "/nonexistent/veskorin"}, out, err),
            exit_unreachable);
  EXPECT_NE(err.str().find("no daemon is running"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("nothing reloaded"), std::string::npos) << err.str();
}

} // namespace
