#include "ivek-routing/geoip.h"

#include <maxminddb.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <cstring>

#include "ivek-base/os_error.h"
#include "ivek-base/socket_api.h"
#include "ivek-routing/list_file.h"
#include "ivek-routing/domain_name.h"

namespace ivek {
namespace {

// The marker that starts the metadata section, somewhere in the last 128 KiB of the file.
constexpr std::string_view kMetadataMarker = "\xAB\xCD\xEFMaxMind.com";
constexpr std::size_t kMetadataMaxLen = 128 * 1024;

// Whether the file can be read and holds no metadata marker, so it is no MaxMind DB at all (a
// text file, an empty file). libmaxminddb reports such a file as bad metadata, or as an I/O
// error when there is nothing to map.
bool lacks_metadata(const std::string& path) {
  const auto bytes = read_list_file(path);
  if (!bytes) return false;
  const std::string_view tail =
      std::string_view(*bytes).substr(bytes->size() > kMetadataMaxLen ? bytes->size() - kMetadataMaxLen : 0);
  return tail.find(kMetadataMarker) == std::string_view::npos;
}

std::string render_open_error(int status, const std::string& reason, const std::string& path) {
  if (status != MMDB_FILE_OPEN_ERROR && lacks_metadata(path)) {
    return "InvalidDatabaseError: Could not find MaxMind DB metadata in file.";
  }
  switch (status) {
    case MMDB_FILE_OPEN_ERROR:
    case MMDB_IO_ERROR:
      return "IoError: " + reason;
    case MMDB_INVALID_METADATA_ERROR:
    case MMDB_UNKNOWN_DATABASE_FORMAT_ERROR:
    case MMDB_CORRUPT_SEARCH_TREE_ERROR:
      return "InvalidDatabaseError: " + std::string(MMDB_strerror(status));
    case MMDB_OUT_OF_MEMORY_ERROR:
      return "MapError: " + std::string(MMDB_strerror(status));
    default:
      return "DecodingError: " + std::string(MMDB_strerror(status));
  }
}

}  // namespace

GeoIpDatabase::GeoIpDatabase() : mmdb_(std::make_unique<MMDB_s>()) {}

GeoIpDatabase::~GeoIpDatabase() {
  if (mmdb_) MMDB_close(mmdb_.get());
}

std::expected<std::unique_ptr<GeoIpDatabase>, std::string> GeoIpDatabase::open(const std::string& path) {
  std::unique_ptr<GeoIpDatabase> db(new GeoIpDatabase());
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db->mmdb_.get());
  if (status != MMDB_SUCCESS) {
#ifdef _WIN32
    // There the library opens and maps the file with Win32 calls, which leave their reason in the
    // thread's last error.
    const std::string reason = os_error_text(static_cast<int>(::GetLastError()));
#else
    const std::string reason = errno_text(errno == 0 ? EIO : errno);
#endif
    db->mmdb_.reset();  // MMDB_open has released what it took
    return std::unexpected(render_open_error(status, reason, path));
  }
  return db;
}

std::optional<std::string> GeoIpDatabase::country_of(const IpAddress& address) const {
  sockaddr_storage storage{};
  if (address.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, address.bytes.data(), 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, address.bytes.data(), 16);
  }
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(mmdb_.get(), reinterpret_cast<const sockaddr*>(&storage), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS) return std::nullopt;
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return ascii_uppercase(std::string_view(data.utf8_string, data.data_size));
}

}  // namespace ivek
