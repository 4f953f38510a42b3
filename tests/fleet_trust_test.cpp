// The fleet's trust, on a server whose users are the administrator and
// router A with the permissions `veskorin fleet permissions A` prints:
// the administrator makes the store and writes the lists; A's bridge
// follows them with A's credentials, which cannot change a list nor
// publish as another router.
#include "fleet_bed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace fleet_bed;
using ::testing::HasSubstr;

class fleet_trust_test : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string missing = missing_means(); !missing.empty())
      GTEST_SKIP() << missing;
    admin_password_ = secret("admin.password", "admin-secret");
    router_password_ = secret("a.password", "router-secret");
    result permissions = run({veskorin, "fleet", "permissions", "A"}, work_.path);
    ASSERT_EQ(permissions.status, 0) << permissions.out;
    std::string config = work_.path + "/server.conf";
    std::ofstream(config) << "authorization {\n  users = [\n"
                          << "    { user: admin, password: \"admin-secret\" }\n"
                          << "    { user: A, password: \"router-secret\"\n"
                          << permissions.out << "    }\n  ]\n}\n";
    server_.add_arguments({"-c", config});
    ASSERT_TRUE(server_.start()) << server_.log();
  }

  // A password file that only its owner may read.
  std::string secret(const std::string &name, const std::string &password) {
    std::string path = work_.path + "/" + name;
    std::ofstream(path) << password << "\n";
    ::chmod(path.c_str(), 0600);
    return path;
  }

  result fleet_as(const std::string &user, const std::string &password_file,
                  std::vector<std::string> words) {
    words.insert(words.begin(), {veskorin, "fleet"});
    words.insert(words.end(),
                 {"--server", server_.url(), "--user", user, "--password-file", password_file});
    return run(words, work_.path);
  }

  temp_dir work_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  nats_node server_{work_.path, "n1", free_port(), 0, {}};
  std::string admin_password_, router_password_;
};

TEST_F(fleet_trust_test, a_router_reads_the_lists_and_changes_nothing_of_others) {
  result init = fleet_as("admin", admin_password_, {"init"});
  ASSERT_EQ(init.status, 0) << init.out << server_.log();
  ASSERT_EQ(fleet_as("admin", admin_password_, {"add", "2", "10.66.0.0/16"}).status, 0);
  router a(work_.path, "A", server_.url());
  ASSERT_TRUE(a.start_daemon()) << a.daemon().log();
  a.bridge_options({"--user", "A", "--password-file", router_password_});
  a.start_bridge();
  ASSERT_TRUE(a.reconciled(0)) << a.bridge().log() << server_.log();
  EXPECT_THAT(a.managed(), ::testing::Contains("add 2 10.66.0.0/16"));
  // Its health is written under its own key.
  EXPECT_TRUE(eventually([&] {
    return fleet_as("admin", admin_password_, {"routers"}).out.find("\nA ") != std::string::npos;
  })) << a.bridge().log();

  // Everything the bridge asked for was allowed.
  EXPECT_EQ(count_of(server_.log(), "Violation"), 0u) << server_.log();
  // A's credentials cannot change a list: the refusal is named.
  result added = fleet_as("A", router_password_, {"add", "2", "0.0.0.0/0"});
  EXPECT_EQ(added.status, 2) << added.out;
  EXPECT_THAT(added.out, HasSubstr("Permissions Violation"));
  EXPECT_EQ(fleet_as("admin", admin_password_, {"test", "2", "8.8.8.8"}).status, 1);
  // Nor publish as router B.
  fleet::server_connection as_a;
  fleet::server_settings settings;
  settings.servers = {server_.url()};
  settings.user = "A";
  settings.password_file = router_password_;
  settings.inbox_prefix = fleet::router_inbox("A");
  std::string problem;
  ASSERT_EQ(as_a.connect(settings, nullptr, problem), fleet::connect_failure::none) << problem;
  ASSERT_EQ(natsConnection_PublishString(as_a.nats(), "veskorin.events.B.1", "{}"), NATS_OK);
  EXPECT_TRUE(eventually([&] {
    (void)natsConnection_Flush(as_a.nats());
    return fleet::error_text(NATS_OK).find("Permissions Violation") != std::string::npos;
  }));
  EXPECT_THAT(server_.log(), HasSubstr("Violation"));
}

TEST_F(fleet_trust_test, a_password_file_others_may_read_is_refused) {
  std::string open = work_.path + "/open.password";
  std::ofstream(open) << "admin-secret\n";
  ::chmod(open.c_str(), 0644);
  result listed = fleet_as("admin", open, {"list"});
  EXPECT_EQ(listed.status, 2) << listed.out;
  EXPECT_THAT(listed.out, HasSubstr("others may read the password file (mode 0644)"));
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("admin-secret")));
  // No credentials at all: the server asks for them.
  result bare = run({veskorin, "fleet", "list", "--server", server_.url()}, work_.path);
  EXPECT_EQ(bare.status, 2) << bare.out;
  EXPECT_THAT(bare.out, HasSubstr("asks for credentials"));
}

} // namespace
