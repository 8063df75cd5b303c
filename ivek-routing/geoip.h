// GeoIP lookup: which country a MaxMind DB file (GeoIP2/GeoLite2 country or city format) assigns
// to an IP address. Reading the format is libmaxminddb's job; this unit opens the file, renders
// its failures, and reduces a lookup to the upper-cased `country.iso_code` or nothing.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ivek-base/socket_address.h"

struct MMDB_s;

namespace ivek {

class GeoIpDatabase {
 public:
  // Opens and maps the file and checks its metadata. The error is one of "IoError: <system
  // text>", "InvalidDatabaseError: <detail>" ("Could not find MaxMind DB metadata in file." for
  // a file that is no MaxMind DB at all), "DecodingError: <detail>" or "MapError: <detail>".
  static std::expected<std::unique_ptr<GeoIpDatabase>, std::string> open(const std::string& path);
  ~GeoIpDatabase();
  GeoIpDatabase(const GeoIpDatabase&) = delete;
  GeoIpDatabase& operator=(const GeoIpDatabase&) = delete;

  // The country code of the network holding `address`, in ASCII upper case; none when the
  // address is in no network, the record has no `country.iso_code`, or the lookup fails (a
  // corrupt tree, an IPv6 address in an IPv4-only database). IPv4 addresses are looked up in
  // the IPv4 part of an IPv6 database; an IPv4-mapped IPv6 address is looked up as IPv6.
  // Thread-safe.
  [[nodiscard]] std::optional<std::string> country_of(const IpAddress& address) const;

 private:
  GeoIpDatabase();
  std::unique_ptr<MMDB_s> mmdb_;
};

}  // namespace ivek
