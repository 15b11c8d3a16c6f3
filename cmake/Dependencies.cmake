# Every library the node uses, gathered on one interface target.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network WebSockets)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS system json)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Netlink messages of the WireGuard device control.
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
find_package(Threads REQUIRED)

# MessagePack: header-only, unpacked from Debian's package by scripts/setup.
set(MSGPACK_INCLUDE_DIR "${CMAKE_SOURCE_DIR}/third_party/msgpack/usr/include")
if(NOT EXISTS "${MSGPACK_INCLUDE_DIR}/msgpack.hpp")
  message(FATAL_ERROR "msgpack-cxx headers missing: run scripts/setup")
endif()

# BLAKE3: the official C implementation as Debian ships it.
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(POP_BACK BLAKE3_DIRS BLAKE3_DIR)
if(NOT BLAKE3_DIR OR NOT EXISTS "${BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources missing: run scripts/setup")
endif()
add_library(blake3 STATIC
  ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES C_COMPILER_LAUNCHER "" POSITION_INDEPENDENT_CODE ON)

add_library(halvory_deps INTERFACE)
target_include_directories(halvory_deps INTERFACE
  ${CMAKE_SOURCE_DIR}/headers ${CMAKE_SOURCE_DIR}/sources ${CMAKE_SOURCE_DIR}
  ${CMAKE_BINARY_DIR}/generated)
target_include_directories(halvory_deps SYSTEM INTERFACE ${MSGPACK_INCLUDE_DIR})
target_compile_definitions(halvory_deps INTERFACE
  MSGPACK_NO_BOOST BOOST_ALLOW_DEPRECATED_HEADERS BOOST_BIND_GLOBAL_PLACEHOLDERS
  QT_NO_KEYWORDS)
target_link_libraries(halvory_deps INTERFACE
  Qt6::Core Qt6::Network Qt6::WebSockets
  Boost::system Boost::json Boost::headers
  fmt::fmt SQLite::SQLite3 ZLIB::ZLIB PkgConfig::SODIUM PkgConfig::MNL blake3 Threads::Threads)
