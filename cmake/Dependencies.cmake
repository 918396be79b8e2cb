# Every third-party package of the stack, found once for all modules.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
# The HTTP connection engine: standalone asio (header-only) and http-parser; neither ships a
# CMake or pkg-config file on Debian 12.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_path(HTTP_PARSER_INCLUDE_DIR http_parser.h REQUIRED)
find_library(HTTP_PARSER_LIBRARY http_parser REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
# libnats' own CMake package is broken on Debian 12; its pkg-config file works.
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(yaml-cpp REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED COMPONENTS core)
if(VELKA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
