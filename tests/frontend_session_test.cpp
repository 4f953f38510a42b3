// The module session: boot options, the sockets a caller asks for,
// further sockets beside them, the kernel log, and a shut-down that says
// what was left behind.
#include "frontend/session.hpp"

#include "frontend/list_snapshot.hpp"
#include "frontend/records.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr u32 ten_0_0_1 = 0x0a000001;

int send(kernel::user_socket &socket, u32 op, u32 id) {
  std::vector<record> records{{.op = op, .id = id, .low = ten_0_0_1, .high = ten_0_0_1}};
  return socket.send(encode_native(records));
}

TEST(session_test, boots_as_asked_and_opens_only_the_sockets_asked_for) {
  module_session session(
      {.boot = {.start_jiffies = 1234, .echo_log = false}, .listener = false, .controller = true});
  EXPECT_EQ(jiffies, 1234u);
  EXPECT_THROW((void)session.listener(), std::logic_error);

  // The send still returns the full record size although no list 7 exists, so the failure shows
  // only in the log.
  EXPECT_EQ(send(session.controller(), VESKORIN_OP_DEL, 7), static_cast<int>(record_size));
  EXPECT_EQ(session.new_log_lines(), std::vector<std::string>{"veskorin: lookup_exact failed"});
  // The first call took the line, so asking again yields nothing.
  EXPECT_EQ(session.new_log_lines(), std::vector<std::string>{});
  EXPECT_EQ(session.shut_down(), "");
}

TEST(session_test, further_sockets_speak_beside_the_sessions_own) {
  module_session session;
  std::unique_ptr<kernel::user_socket> unprivileged = session.open_socket(0);
  std::unique_ptr<kernel::user_socket> admin = session.open_socket(net_admin_caps);
  EXPECT_EQ(send(*unprivileged, VESKORIN_OP_ADD, 7), static_cast<int>(record_size));
  EXPECT_EQ(snapshot_lists().size(), 0u);
  EXPECT_EQ(send(*admin, VESKORIN_OP_ADD, 7), static_cast<int>(record_size));
  std::vector<list_snapshot> lists = snapshot_lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].id, 7u);
  ASSERT_EQ(lists[0].entries.size(), 1u);
  EXPECT_EQ(lists[0].entries[0].low, ten_0_0_1);
  unprivileged.reset();
  admin.reset();
  EXPECT_EQ(session.shut_down(), "");
}

TEST(session_test, tells_of_a_socket_left_open_that_holds_the_module) {
  module_session session;
  std::unique_ptr<kernel::user_socket> peer = session.open_socket(net_admin_caps);
  std::string left = session.shut_down();
  EXPECT_NE(left.find("unloading the module failed (error -16)\n"), std::string::npos) << left;
  EXPECT_NE(left, "unloading the module failed (error -16)\n"); // the stand-in's own account
  peer.reset();
  EXPECT_EQ(kernel::unload(&__this_module), 0);
  EXPECT_EQ(kernel::leftovers(), "");
}

} // namespace
