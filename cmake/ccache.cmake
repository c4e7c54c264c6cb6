# ccache with paths relative to the source root, so that a fresh clone in another
# folder hits the cache that an earlier build warmed. Units built with a
# precompiled header are cached only with pch_defines; ccache hashes the
# precompiled header itself, so a changed header still misses.
#
# Depend mode: a unit's key covers the raw text of every header its dependency
# file lists, never the preprocessor's output. GCC stores the checksum of each
# once-only header's raw text in a precompiled header and includes a header
# again when its text differs; a header edited only in a comment preprocesses
# to the same output, so a preprocessor-mode hit would hand back the precompiled
# header of the older text, and every unit that includes that header directly
# would fail with redefinitions.
#
# ccache's own check of a header's modification time stays on: a header saved
# while a unit that includes it is compiling would otherwise be stored as the
# input of an object built from its older text, with the same result.
# A unit names its files through __FILE__: log lines, error reports, test
# failures. The cache hands an object built in one folder of the tree to a
# build in another, so the tree's own prefix comes off at compile time, and an
# object names its files the same from wherever it was built. ccache hashes only
# the new side of the map, which keeps those hits.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
endif()
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()
