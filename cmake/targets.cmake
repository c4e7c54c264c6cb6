# One static library per source folder. Sources are globbed, so adding a file to a
# folder needs no edit here; a folder with no sources yet still gets its target
# (from an empty unit) so that the dependency graph below is always complete.

set(CORVAN_WARNINGS -Wall -Wextra -Werror)

# Folder -> the folders (and outside libraries) it links. Dependencies point down
# the subsystem order; device and cryptonote_basic call each other, which static
# libraries allow.
set(CORVAN_DEPS_crypto            larch PkgConfig::SODIUM randomx_lib)
set(CORVAN_DEPS_serialization     crypto larch Boost::serialization)
set(CORVAN_DEPS_ringct            crypto serialization device common larch)
set(CORVAN_DEPS_device            crypto ringct cryptonote_basic larch)
set(CORVAN_DEPS_common            crypto larch PkgConfig::UNBOUND Boost::program_options OpenSSL::SSL OpenSSL::Crypto)
set(CORVAN_DEPS_mnemonics         crypto common larch)
set(CORVAN_DEPS_cryptonote_basic  serialization ringct crypto device common larch)
set(CORVAN_DEPS_net               common larch)
set(CORVAN_DEPS_rpc               cryptonote_basic net larch)
set(CORVAN_DEPS_nft               cryptonote_basic)
set(CORVAN_DEPS_blockchain_db     cryptonote_basic nft common platform PkgConfig::LMDB)
set(CORVAN_DEPS_checkpoints       cryptonote_basic common)
set(CORVAN_DEPS_cryptonote_core   blockchain_db checkpoints rpc nft cryptonote_basic ringct)
# The node's chain, pool and core objects: a library of their own beside the
# transaction construction and checks, so that the wallet program, which never
# builds a node, does not link them.
set(CORVAN_DEPS_cryptonote_node   cryptonote_core blockchain_db checkpoints rpc nft cryptonote_basic ringct common)
set(CORVAN_NODE_SOURCES_REGEX "/src/cryptonote_core/(blockchain|tx_pool|cryptonote_core|tx_verification_utils)[^/]*\\.cpp$")
# The multisig transaction builder shares transaction construction's rules for
# the extra (payment id beside the fee proof, the single recipient); nothing
# of the node side calls multisig code.
set(CORVAN_DEPS_multisig          cryptonote_core cryptonote_basic ringct device)
set(CORVAN_DEPS_wallet            cryptonote_core rpc net multisig mnemonics cryptonote_basic common PkgConfig::LMDB PkgConfig::QRCODEGEN)

set(CORVAN_SOURCE_FOLDERS
  crypto serialization ringct device common mnemonics cryptonote_basic net rpc nft
  blockchain_db checkpoints cryptonote_core multisig wallet)

function(corvan_static_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(NOT sources)
    set(empty ${CMAKE_BINARY_DIR}/empty/${name}.cpp)
    if(NOT EXISTS ${empty})
      file(WRITE ${empty} "// no sources yet\n")
    endif()
    set(sources ${empty})
  endif()
  add_library(${name} STATIC ${sources})
  # The archives get names of their own: src/crypto would otherwise build
  # libcrypto.a, which a link by -lcrypto takes for OpenSSL's (or the reverse).
  set_target_properties(${name} PROPERTIES OUTPUT_NAME corvan_${name})
  target_compile_options(${name} PRIVATE ${CORVAN_WARNINGS})
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/contrib/larch/include
    ${PROJECT_SOURCE_DIR}/contrib/platform/include
    ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# CORVAN_SOURCE_EXCLUDE_REGEX drops matching files from every glob: a developer's
# aid for building one part while a neighbouring file is mid-edit. Never set in CI.
set(CORVAN_SOURCE_EXCLUDE_REGEX "" CACHE STRING "Regex of source files to leave out (development only)")

function(corvan_glob out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.S)
  if(CORVAN_SOURCE_EXCLUDE_REGEX)
    list(FILTER found EXCLUDE REGEX "${CORVAN_SOURCE_EXCLUDE_REGEX}")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(corvan_add_source_folders)
  foreach(folder ${CORVAN_SOURCE_FOLDERS})
    # src/simplewallet is the program, not a library; src/blockchain_db/lmdb
    # belongs to blockchain_db through the recursive glob.
    corvan_glob(sources ${PROJECT_SOURCE_DIR}/src/${folder})
    if(folder STREQUAL "cryptonote_core")
      set(node_sources ${sources})
      list(FILTER node_sources INCLUDE REGEX "${CORVAN_NODE_SOURCES_REGEX}")
      list(FILTER sources EXCLUDE REGEX "${CORVAN_NODE_SOURCES_REGEX}")
      corvan_static_library(cryptonote_node SOURCES ${node_sources} DEPS ${CORVAN_DEPS_cryptonote_node})
      corvan_unity_by_kind(cryptonote_node "blockchain;tx_pool;cryptonote_core_" ${node_sources})
    endif()
    corvan_static_library(${folder} SOURCES ${sources} DEPS ${CORVAN_DEPS_${folder}})
  endforeach()
  corvan_precompile(wallet <wallet/wallet2.h>)
  corvan_unity(wallet)
  # A batch hands each file the log category its earlier files chose. The
  # seed file builds alone, so that what it logs is under the category it
  # chooses itself, and a test of that category sees the file's own choice
  # with or without the tests built.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/wallet/wallet2_seed.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

  # ringct, device and cryptonote_basic call each other: repeat the cycle often enough
  # on the link line that a symbol pulled in by its last member still resolves.
  set_property(TARGET ringct device cryptonote_basic PROPERTY LINK_INTERFACE_MULTIPLICITY 3)

  # What the wallet program links; corvan_all adds the node's objects for the
  # tests, benchmarks and helper programs.
  add_library(corvan_wallet_libs INTERFACE)
  target_link_libraries(corvan_wallet_libs INTERFACE platform larch ${CORVAN_SOURCE_FOLDERS})
  add_library(corvan_all INTERFACE)
  target_link_libraries(corvan_all INTERFACE corvan_wallet_libs cryptonote_node)

  # The shell is a library of its own, so its tests link everything but main.
  corvan_glob(shell_sources ${PROJECT_SOURCE_DIR}/src/simplewallet)
  list(FILTER shell_sources EXCLUDE REGEX "/main\\.cpp$")
  corvan_static_library(simplewallet SOURCES ${shell_sources} DEPS wallet)
  corvan_precompile(simplewallet <wallet/wallet2.h>)
  corvan_unity(simplewallet)
  add_executable(TessaldoVarnick-wallet-cli ${PROJECT_SOURCE_DIR}/src/simplewallet/main.cpp)
  target_compile_options(TessaldoVarnick-wallet-cli PRIVATE ${CORVAN_WARNINGS})
  target_link_libraries(TessaldoVarnick-wallet-cli PRIVATE simplewallet corvan_wallet_libs)
  target_link_libraries(corvan_all INTERFACE simplewallet)
endfunction()

# Every unit of the wallet, the shell and their tests starts from the wallet
# object's header, which brings in most of Boost, the RPC definitions and the
# HTTP client: parsed once per target instead of once per unit, this is the
# larger part of their build. Headers named in angle brackets keep the
# generated prefix header free of this tree's path, so that a clone elsewhere
# still hits the compiler cache.
function(corvan_precompile target)
  if(CORVAN_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# The wallet and the shell also build their units in batches: what a unit spends
# on the wallet object's header (mapping the precompiled header in, instantiating
# and emitting the templates its inline functions name) does not shrink with a
# precompiled header, and it is most of a small unit's time. Files of one of these
# targets therefore keep their file-local names apart.
# A second argument gives the batch size (default CORVAN_UNITY_BATCH).
function(corvan_unity target)
  if(CORVAN_UNITY)
    set(batch ${CORVAN_UNITY_BATCH})
    if(ARGC GREATER 1)
      set(batch ${ARGV1})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # GCC's maybe-uninitialized analysis follows what it inlines, and a batch
    # inlines more: it then flags Boost.Variant's own copy constructor in code
    # that compiles clean as a unit of its own.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()

# The node's chain (blockchain*), pool (tx_pool*) and core (cryptonote_core_*)
# files in batches of one kind each; the others build alone. The chain's tests,
# fuzz targets and benchmarks link the chain's objects beside a pool of their
# own that stands in for the real one: since a batch of chain files calls the
# pool members of every file in it, each stand-in defines every pool member the
# chain calls, or the linker would take the real pool's definitions next to
# its own. For a like reason cryptonote_core.cpp, whose transaction checks
# those tests call without a core, stays out of the core's batches. A kind is a
# prefix of the file names; files of one kind keep their file-local names apart.
function(corvan_unity_by_kind target kinds)
  if(NOT CORVAN_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  foreach(kind ${kinds})
    set(members "")
    foreach(src ${ARGN})
      get_filename_component(name ${src} NAME)
      if(name MATCHES "^${kind}[^/]*\\.cpp$")
        list(APPEND members ${src})
      endif()
    endforeach()
    list(LENGTH members count)
    if(count EQUAL 0)
      continue()
    endif()
    # As many batches as CORVAN_UNITY_BATCH asks for, filled evenly.
    math(EXPR batches "(${count} + ${CORVAN_UNITY_BATCH} - 1) / ${CORVAN_UNITY_BATCH}")
    set(i 0)
    foreach(src ${members})
      math(EXPR batch "${i} * ${batches} / ${count}")
      string(REGEX REPLACE "_$" "" group ${target}_${kind})
      set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${group}_${batch})
      math(EXPR i "${i} + 1")
    endforeach()
  endforeach()
endfunction()

configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${PROJECT_BINARY_DIR}/generated/corvan_version.h @ONLY)
