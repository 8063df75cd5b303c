// GeoIP against real MaxMind DB files written by the Perl writer (testdata/write_geoip_test_db.pl)
// into a temporary directory, each answer cross-checked with mmdblookup.
#include "ivek-routing/geoip.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ivek-routing/domain_name.h"
#include "ivek-routing/rule_set.h"

// The process environment, passed to posix_spawnp so that perl and mmdblookup run with the same
// PATH and variables as the test.
extern char** environ;

namespace ivek {
namespace {

// status stays -1 when the pipe or spawn fails, when waitpid fails, or when the child ends by a
// signal, so any check against 0 fails in each of those cases.
struct Output {
  int status = -1;
  std::string out;
};

// Runs a program with its arguments (no shell) and returns its exit status and standard output.
Output run(std::vector<std::string> argv) {
  // On pipe failure the default Output comes back: status -1 and no output.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end. The child's copy of the read end is
  // closed because the child never reads from it.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Standard error goes to /dev/null, so diagnostics from perl or mmdblookup do not mix into the
  // captured output.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // args points into the strings of argv, which is held by value for the whole call. posix_spawnp
  // needs the null pointer that ends the list.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0]. A nonzero rc means no child exists, so the read loop
  // and waitpid below are both skipped.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent has closed its own write end just above; without that, read would never see end of
  // file.
  Output result;
  char buf[4096];
  // The pipe is drained before waitpid, so a child writing more than the pipe buffer does not
  // block forever.
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int wstatus = 0;
  if (rc == 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

// The fixture writes the databases once per suite, into a directory named after the process id so
// that concurrent runs do not collide.
class GeoIpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("ivek-geoip-test-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    // IVEK_SOURCE_DIR names the source tree; without it the script is looked up relative to the
    // working directory.
    const char* source = std::getenv("IVEK_SOURCE_DIR");
    const std::string script =
        std::string(source ? source : ".") + "/ivek-routing/testdata/write_geoip_test_db.pl";
    // A failed writer is recorded rather than asserted here, so that SetUp fails each test with a
    // readable message.
    written_ = run({"perl", script, dir_->string()}).status == 0;
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(written_) << "the MaxMind DB writer (libmaxmind-db-writer-perl) did not run"; }

  static std::string path(const std::string& name) { return (*dir_ / name).string(); }

  // mmdblookup's answer for country.iso_code, upper-cased; none when it finds no code.
  static std::optional<std::string> mmdblookup(const std::string& db, const std::string& ip) {
    // mmdblookup prints the string between double quotes, e.g. a line holding "us" gives us, which
    // is then upper-cased to US.
    const Output o = run({"mmdblookup", "--file", db, "--ip", ip, "country", "iso_code"});
    const auto open = o.out.find('"');
    // A nonzero exit, or output with no quote, counts as no code. This is the same answer
    // country_of gives for an address in no network or one without country.iso_code.
    if (o.status != 0 || open == std::string::npos) return std::nullopt;
    return ascii_uppercase(o.out.substr(open + 1, o.out.find('"', open + 1) - open - 1));
  }

  // The path is created in SetUpTestSuite and freed in TearDownTestSuite; path() needs it set.
  static inline std::filesystem::path* dir_ = nullptr;
  static inline bool written_ = false;
};

TEST_F(GeoIpTest, CountryCodesAgreeWithMmdblookup) {
  struct Case {
    const char* db;
    const char* ip;
    std::optional<std::string> country;
  } cases[] = {
      {"v4.mmdb", "8.8.8.8", "US"},      // written in lower case
      {"v4.mmdb", "77.88.8.8", "RU"},
      {"v4.mmdb", "1.1.1.1", std::nullopt},   // only registered_country
      {"v4.mmdb", "9.9.9.9", std::nullopt},   // no country map at all
      {"v4.mmdb", "10.0.0.1", std::nullopt},  // in no network
      {"v4.mmdb", "2001:db8::1", std::nullopt},  // IPv6 in an IPv4-only database
      {"v6.mmdb", "8.8.8.8", "US"},  // through the IPv4 part of an IPv6 database
      {"v6.mmdb", "2001:db8::1", "DE"},
      // Looked up as the IPv6 address it is, not as 8.8.8.8.
      {"v6.mmdb", "::ffff:8.8.8.8", "NL"},
      {"v6.mmdb", "10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.db) + " " + c.ip);
    // Each case opens its database afresh, so every open is checked on its own.
    auto db = GeoIpDatabase::open(path(c.db));
    ASSERT_TRUE(db) << db.error();
    // Every case address is a valid literal, so dereferencing the parse result is sound here.
    const auto got = (*db)->country_of(*parse_ip_address(c.ip));
    EXPECT_EQ(got, c.country);
    // Each answer is compared both with the expected value and with mmdblookup, so the two tools
    // must agree as well.
    EXPECT_EQ(got, mmdblookup(path(c.db), c.ip));
  }
}

TEST_F(GeoIpTest, OpenErrors) {
  // One file holds text and one is zero bytes long; both lack the metadata marker and give the
  // same error.
  std::ofstream(path("text.mmdb")) << "this is not a MaxMind DB\n";
  std::ofstream(path("empty.mmdb")).close();
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {path("missing.mmdb"), "IoError: No such file or directory (os error 2)"},
      {path("text.mmdb"), "InvalidDatabaseError: Could not find MaxMind DB metadata in file."},
      {path("empty.mmdb"), "InvalidDatabaseError: Could not find MaxMind DB metadata in file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto db = GeoIpDatabase::open(c.file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), c.error);
  }
  // A directory cannot be read as a database either.
  auto dir = GeoIpDatabase::open(dir_->string());
  // The system text for reading a directory varies, so only the prefix is checked.
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("IoError: ")) << dir.error();
}

TEST_F(GeoIpTest, RulesMatchCountries) {
  const std::vector<std::string> upstreams{"edge"};
  // Rule 0 matches country US; rule 1 needs both port 443 and country DE; rule 2 matches port 53
  // alone. The database is the IPv6 one.
  RoutingConfig config{.default_action = {"direct", std::nullopt},
                       .rules = {{.match_geoip = {" us "}, .action = {"proxy", "edge"}},
                                 {.match_port = {443}, .match_geoip = {"DE"}, .action = {"block", std::nullopt}},
                                 {.match_port = {53}, .action = {"block", std::nullopt}}},
                       .geoip_db_path = path("v6.mmdb")};
  // compile opens the database named by geoip_db_path, so a bad file surfaces as a compile error.
  auto set = RuleSet::compile(config, upstreams, "edge");
  ASSERT_TRUE(set) << set.error();
  struct Case {
    const char* ip;
    std::uint16_t port;
    MatchStage stage;
    std::optional<std::uint32_t> rule;
  } cases[] = {
      {"8.8.8.8", 80, MatchStage::kGeoip, 0},  // " us " trimmed and upper-cased; the file says "us"
      {"2001:db8::1", 443, MatchStage::kGeoip, 1},
      {"2001:db8::1", 80, MatchStage::kDefault, std::nullopt},
      // Only a registered country: no code, on to the port stage.
      {"1.1.1.1", 53, MatchStage::kPort, 2},
      {"10.0.0.1", 80, MatchStage::kDefault, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // 2001:db8::1 on port 80 is in DE but fails rule 1's port condition. Since no rule matches,
    // the default stage answers.
    const RouteMatch m = set->explain({*parse_ip_address(c.ip), c.port, std::nullopt});
    EXPECT_EQ(to_string(m.stage), to_string(c.stage));
    EXPECT_EQ(m.rule, c.rule);
  }

  // Country codes are checked at compile time: three letters are refused before any lookup.
  config.rules = {{.match_geoip = {"USA"}, .action = {"direct", std::nullopt}}};
  auto three_letters = RuleSet::compile(config, upstreams, "edge");
  ASSERT_FALSE(three_letters);
  EXPECT_EQ(three_letters.error(), "routing: invalid ISO 3166-1 country code `USA` (expected two letters)");
  // The code is trimmed before it is checked, so the error quotes u1 without its spaces.
  config.rules = {{.match_geoip = {" u1 "}, .action = {"direct", std::nullopt}}};
  EXPECT_EQ(RuleSet::compile(config, upstreams, "edge").error(),
            "routing: invalid ISO 3166-1 country code `u1` (expected two letters)");
  // text.mmdb is rewritten as a non-database, and compile wraps the open error together with the
  // path.
  config.geoip_db_path = path("text.mmdb");
  std::ofstream(path("text.mmdb")) << "not a database\n";
  EXPECT_EQ(RuleSet::compile(config, upstreams, "edge").error(),
            "routing: failed to load geoip `" + path("text.mmdb") +
                "`: InvalidDatabaseError: Could not find MaxMind DB metadata in file.");
}

}  // namespace
}  // namespace ivek
