// Mutual TLS to the fleet's server: a server that verifies its clients
// (tls { verify: true }), with a CA, its own certificate and router A's
// made by openssl in the test's directory. The commands and the bridge
// come in with A's certificate and key; without a certificate, or with
// one of another CA, they are refused by a message that says so; a key
// file others may read is refused before anything is sent.
#include "fleet_bed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace fleet_bed;
using ::testing::HasSubstr;

class fleet_tls_test : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string missing = missing_means(); !missing.empty())
      GTEST_SKIP() << missing;
    if (run({"openssl", "version"}, work_.path).status != 0)
      GTEST_SKIP() << "openssl is not installed (scripts/deps.sh installs it)";
    ASSERT_NO_FATAL_FAILURE(make_authority("ca"));
    ASSERT_NO_FATAL_FAILURE(make_authority("other-ca"));
    ASSERT_NO_FATAL_FAILURE(sign("server", "ca", "subjectAltName=IP:127.0.0.1"));
    ASSERT_NO_FATAL_FAILURE(sign("a", "ca", "extendedKeyUsage=clientAuth"));
    ASSERT_NO_FATAL_FAILURE(sign("stranger", "other-ca", "extendedKeyUsage=clientAuth"));
    std::string config = work_.path + "/server.conf";
    std::ofstream(config) << "tls {\n"
                          << "  cert_file: \"" << file("server.pem") << "\"\n"
                          << "  key_file: \"" << file("server.key") << "\"\n"
                          << "  ca_file: \"" << file("ca.pem") << "\"\n"
                          << "  verify: true\n}\n";
    server_.add_arguments({"-c", config});
    ASSERT_TRUE(server_.start()) << server_.log();
  }

  [[nodiscard]] std::string file(const std::string &name) const { return work_.path + "/" + name; }

  void openssl(std::vector<std::string> words) {
    words.insert(words.begin(), "openssl");
    result made = run(words, work_.path);
    ASSERT_EQ(made.status, 0) << made.out;
  }

  // NAME.pem and NAME.key, a self-signed CA.
  void make_authority(const std::string &name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", file(name + ".key"), "-out", file(name + ".pem"), "-days", "2", "-subj",
             "/CN=" + name});
  }

  // NAME.pem signed by CA with the extension `extension`, and NAME.key,
  // the owner's alone.
  void sign(const std::string &name, const std::string &ca, const std::string &extension) {
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", file(name + ".key"), "-out", file(name + ".csr"), "-subj", "/CN=" + name});
    std::ofstream(file(name + ".ext")) << extension << "\n";
    openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file(ca + ".pem"), "-CAkey",
             file(ca + ".key"), "-CAcreateserial", "-out", file(name + ".pem"), "-days", "2",
             "-extfile", file(name + ".ext")});
    ::chmod(file(name + ".key").c_str(), 0600);
  }

  [[nodiscard]] std::string url() const { return "tls://127.0.0.1:" + std::to_string(port_); }

  // `veskorin fleet WORDS` through TLS with the CA, and `identity` (its
  // certificate and key) when given.
  result fleet_as(const std::string &identity, std::vector<std::string> words) {
    words.insert(words.begin(), {veskorin, "fleet"});
    words.insert(words.end(), {"--server", url(), "--tls-ca", file("ca.pem")});
    if (!identity.empty())
      words.insert(words.end(),
                   {"--tls-cert", file(identity + ".pem"), "--tls-key", file(identity + ".key")});
    return run(words, work_.path);
  }

  temp_dir work_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  int port_ = free_port();
  nats_node server_{work_.path, "n1", port_, 0, {}};
};

TEST_F(fleet_tls_test, commands_come_in_with_a_trusted_certificate) {
  result added = fleet_as("a", {"add", "2", "10.66.0.0/16"});
  ASSERT_EQ(added.status, 0) << added.out << server_.log();
  result listed = fleet_as("a", {"list", "2"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_THAT(listed.out, HasSubstr("add 2 10.66.0.0/16"));

  result bare = fleet_as("", {"list", "2"});
  EXPECT_EQ(bare.status, 2) << bare.out;
  EXPECT_THAT(bare.out, HasSubstr("closed the connection in its TLS handshake"));
  EXPECT_THAT(bare.out, HasSubstr("--tls-cert and --tls-key"));

  result stranger = fleet_as("stranger", {"list", "2"});
  EXPECT_EQ(stranger.status, 2) << stranger.out;
  EXPECT_THAT(stranger.out, HasSubstr("refused the client certificate " + file("stranger.pem")));

  ::chmod(file("a.key").c_str(), 0644);
  result open = fleet_as("a", {"list", "2"});
  EXPECT_EQ(open.status, 2) << open.out;
  EXPECT_THAT(open.out, HasSubstr("others may read the key file (mode 0644)"));
  ::chmod(file("a.key").c_str(), 0600);

  // A certificate without its key, and the other way round, is refused
  // before anything is sent.
  result half =
      run({veskorin, "fleet", "list", "--server", url(), "--tls-cert", file("a.pem")}, work_.path);
  EXPECT_EQ(half.status, 1) << half.out;
  EXPECT_THAT(half.out, HasSubstr("--tls-cert and --tls-key go together"));

  // The config file names them too.
  std::ofstream(file("fleet.conf"))
      << "server = " << url() << "\ntls-ca = " << file("ca.pem") << "\ntls-cert = " << file("a.pem")
      << "\ntls-key = " << file("a.key") << "\n";
  result configured =
      run({veskorin, "fleet", "list", "2", "--config", file("fleet.conf")}, work_.path);
  EXPECT_EQ(configured.status, 0) << configured.out;
  EXPECT_THAT(configured.out, HasSubstr("add 2 10.66.0.0/16"));
}

TEST_F(fleet_tls_test, bridge_needs_its_certificate) {
  ASSERT_EQ(fleet_as("a", {"add", "2", "10.66.0.0/16"}).status, 0);
  router a(work_.path, "A", url());
  ASSERT_TRUE(a.start_daemon()) << a.daemon().log();
  a.bridge_options({"--tls-ca", file("ca.pem")});
  a.start_bridge();
  EXPECT_EQ(a.bridge().wait(), 1) << a.bridge().log();
  EXPECT_THAT(a.bridge().log(), HasSubstr("closed the connection in its TLS handshake"));

  a.bridge_options(
      {"--tls-ca", file("ca.pem"), "--tls-cert", file("a.pem"), "--tls-key", file("a.key")});
  a.start_bridge();
  ASSERT_TRUE(a.reconciled(0)) << a.bridge().log() << server_.log();
  EXPECT_THAT(a.managed(), ::testing::Contains("add 2 10.66.0.0/16"));
  ASSERT_EQ(fleet_as("a", {"add", "2", "10.67.0.1"}).status, 0);
  EXPECT_TRUE(eventually([&] {
    return ::testing::Value(a.managed(), ::testing::Contains("add 2 10.67.0.1"));
  })) << a.bridge().log();
}

} // namespace
