#include "ivek-client/tun/tcp.h"

#include <gtest/gtest.h>

#include <system_error>

namespace ivek {
namespace {

TEST(TunTcpFlow, OrdinaryDisconnectsAreToldApartByNumberNotText) {
  struct Case {
    std::error_code code;
    const char* message;
    bool ordinary;
  } cases[] = {
      {std::make_error_code(std::errc::connection_reset), "Connection reset by peer", true},
      {std::make_error_code(std::errc::broken_pipe), "Broken pipe", true},
      {std::make_error_code(std::errc::connection_aborted), "tunnel connection ended", true},
      // The Windows numbers, whatever the text says.
      {std::error_code(10053, std::system_category()), "An established connection was aborted", true},
      {std::error_code(10054, std::system_category()), "", true},
      // A text that merely mentions a disconnect is not one.
      {std::make_error_code(std::errc::io_error), "tunnel stream reset: Broken pipe", false},
      {std::make_error_code(std::errc::network_unreachable), "tun: split_direct enabled but physical gateway is unknown",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ordinary_disconnect({c.code, c.message}), c.ordinary) << c.message;
}

}  // namespace
}  // namespace ivek
