// Reading the list files the routing table names. The reader is a parameter of everything that
// loads lists, so tests and fuzz targets hand over contents without touching the disk.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace ivek {

// The whole file, or the system's text for the failure ("No such file or directory (os error 2)").
using ListFileReader = std::function<std::expected<std::string, std::string>(const std::string& path)>;

std::expected<std::string, std::string> read_list_file(const std::string& path);

}  // namespace ivek
