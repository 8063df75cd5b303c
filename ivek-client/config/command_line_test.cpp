#include "ivek-client/config/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace ivek {
namespace {

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string_view> args;
    bool check;
    std::string_view path;
  };
  const Case cases[] = {
      {{}, false, "deploy/ivek-client.toml"},
      {{"check"}, true, "deploy/ivek-client.toml"},
      {{"--check"}, true, "deploy/ivek-client.toml"},
      {{"check-config"}, true, "deploy/ivek-client.toml"},
      {{"--config", "a.toml", "--config", "b.toml"}, false, "b.toml"},  // last path wins
      {{"--config"}, false, "deploy/ivek-client.toml"},                 // dangling option is ignored
      {{"--config=x.toml"}, false, "x.toml"},
      {{"--config="}, false, ""},  // empty path, fails later when opened
      {{"--check-config", "--config", "c.toml"}, true, "c.toml"},
      {{"--check-config", "d.toml"}, true, "d.toml"},
      {{"--check-config"}, true, "deploy/ivek-client.toml"},
      {{"--check-config=e.toml"}, true, "e.toml"},
      {{"--check-config="}, true, ""},
      {{"--Check", "-config", "--verbose", "extra"}, false, "deploy/ivek-client.toml"},  // exact, case-sensitive
      {{"--config", "--check"}, false, "--check"},  // the next argument is taken whatever it is
      {{"--check-config=f.toml", "--config=g.toml"}, true, "g.toml"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    const CommandLine cl = parse_command_line(c.args);
    EXPECT_EQ(cl.check_mode, c.check);
    EXPECT_EQ(cl.config_path, c.path);
  }
}

}  // namespace
}  // namespace ivek
