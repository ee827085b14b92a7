# Every third-party dependency, found once and exposed as an imported target.
# The packages come from scripts/packages.txt (installed by scripts/setup).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# Boost 1.81 only (Debian also ships 1.74; never mix the two).
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(LIBXCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
# The access-control store's transactional key-value engine and its ids.
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# The MQTT 5 client of the cloud wake-up link, and the XML reader of the
# host scan's reports.
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
# Release packages of the self-update (zip archives). Through pkg-config: the
# CMake package file that Debian 12 ships for it does not load.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

if(LUMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # The desktop's own reader of desktop entries, for checking the ones we write.
  pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
endif()
if(LUMORA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio and Beast are compiled once, in the lumora_foundation_asio component; every
# translation unit must agree on these definitions.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_CONTEXT_FIBER)

find_package(CURL 7.88 REQUIRED)
# X11 client libraries of the desktop back-end (X11::X11, X11::Xext,
# X11::Xtst, X11::Xfixes, X11::Xdamage, X11::Xinerama) and the H.264 encoder.
find_package(X11 REQUIRED COMPONENTS Xext Xtst Xfixes Xdamage Xinerama)
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
