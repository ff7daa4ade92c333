# Every third-party library comes from Debian packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# Command lines of the programs (header-only).
find_package(CLI11 CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
# zlib: raw deflate/inflate and CRC-32 of template packages; expat: the XML reader of
# template parts (byte positions of every tag, limits enforced while reading).
find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)

# SQLCipher reports the SQLite base version through pkg-config (3.46.x for 4.6).
# Plain SQLite must never answer the sqlite3_* calls: see keldrin-core/src/db.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher>=3.46)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# libvips: decoding, Lanczos3 scaling and encoding of pictures (its untrusted loaders stay
# blocked; BMP goes through our own bounded decoder).
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips>=8.13)

# Howard Hinnant's date (header-only part): parsing RFC 3339 date-times with offsets.
find_package(date CONFIG REQUIRED)

# promtool (Debian `prometheus`): the host's tests check the /metrics text with the tool that
# Prometheus scrapers trust.
find_program(PROMTOOL_EXECUTABLE promtool REQUIRED)
# Asio, its TLS layer and Beast, compiled once in one unit for every library that uses them
# (the host's server and the host client): a program that links both gets one copy.
add_library(keldrin-asio STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp)
target_compile_definitions(keldrin-asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(keldrin-asio PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
