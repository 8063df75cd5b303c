// `ivek-ctl adblock-hash <domains.txt> <out.bin>`: turns a list of blocked names into the binary
// adblock hash file the routing table reads (8-byte little-endian FNV-1a 64 hashes of lower-case
// names without trailing dots).
//
// Input lines are a plain name ("ads.example.com") or a hosts-file line whose address is 0.0.0.0
// or 127.0.0.1 followed by one or more names; "#" starts a comment anywhere on a line. The names
// every hosts file lists for the machine itself (localhost and friends) are left out, so a hosts
// file can be used as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ivek {

struct NameList {
  std::vector<std::string> names;  // lower-cased, trailing dots removed, in file order
  std::size_t num_skipped = 0;     // lines holding something that is not a name
  std::size_t first_skipped_line = 0;  // 1-based; 0 when none was skipped
};

NameList parse_name_list(std::string_view text);

// The file contents: the hashes of `names`, sorted and without repeats.
std::string encode_adblock_hashes(const std::vector<std::string>& names);

}  // namespace ivek
