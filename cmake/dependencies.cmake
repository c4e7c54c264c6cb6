find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS
  program_options serialization thread chrono filesystem locale regex date_time system)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UNBOUND REQUIRED IMPORTED_TARGET libunbound)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)

find_path(RANDOMX_INCLUDE_DIR randomx.h REQUIRED)
find_library(RANDOMX_LIBRARY randomx REQUIRED)
add_library(randomx_lib UNKNOWN IMPORTED)
set_target_properties(randomx_lib PROPERTIES
  IMPORTED_LOCATION ${RANDOMX_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${RANDOMX_INCLUDE_DIR})

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
find_path(EASYLOGGING_INCLUDE_DIR easylogging++.h REQUIRED)

if(CORVAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(CORVAN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
