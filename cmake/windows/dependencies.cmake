# The Windows build's libraries: what scripts/windows-deps.sh cross-built into IVEK_WINDOWS_DEPS
# (OpenSSL, RE2, libmaxminddb, GoogleTest) and the header-only libraries through its folder of
# links, under the same target names the Linux build gets from its packages.
set(IVEK_WINDOWS_DEPS "$ENV{IVEK_WINDOWS_DEPS}" CACHE PATH "Cross-built Windows libraries (scripts/windows-deps.sh)")
if(NOT IS_DIRECTORY "${IVEK_WINDOWS_DEPS}/prefix")
  message(FATAL_ERROR "IVEK_WINDOWS_DEPS must name the folder that scripts/windows-deps.sh prints")
endif()
list(PREPEND CMAKE_PREFIX_PATH "${IVEK_WINDOWS_DEPS}/prefix")
include_directories(SYSTEM "${IVEK_WINDOWS_DEPS}/include")

# Windows 10 and later: the IP Helper, pipe and console calls the platform layer uses.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# One executable each, with no runtime libraries beside it.
add_link_options(-static)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${IVEK_WINDOWS_DEPS}/prefix")
find_package(OpenSSL 3 REQUIRED)
# The static libcrypto needs the system's sockets and certificate store libraries.
foreach(target OpenSSL::Crypto OpenSSL::SSL)
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
endforeach()
find_package(Threads REQUIRED)

find_package(re2 REQUIRED CONFIG)
add_library(PkgConfig::RE2 ALIAS re2::re2)
find_package(maxminddb REQUIRED CONFIG)
add_library(PkgConfig::MAXMINDDB ALIAS maxminddb::maxminddb)

# Header-only on Windows: JSON, {fmt}, CLI11, and toml++ compiled once into a library of its own.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(ivek-tomlplusplus STATIC "${CMAKE_CURRENT_LIST_DIR}/tomlplusplus.cpp")
target_compile_definitions(ivek-tomlplusplus PUBLIC TOML_HEADER_ONLY=0)
target_compile_options(ivek-tomlplusplus PRIVATE -w)
add_library(PkgConfig::TOMLPLUSPLUS ALIAS ivek-tomlplusplus)

if(IVEK_TESTS)
  enable_testing()
  find_package(GTest REQUIRED CONFIG)
endif()
