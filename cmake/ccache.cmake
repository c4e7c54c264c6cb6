# ccache with paths relative to the source root, so that a fresh clone in another
# folder hits the cache that an earlier build warmed. Units built with a
# precompiled header are cached only with pch_defines; ccache hashes the
# precompiled header itself, so a changed header still misses.
#
# ccache's own check of a header's modification time stays on: a header saved
# while a unit that includes it is compiling would otherwise be stored as the
# input of an object built from its older text. A precompiled header cached
# that way is handed back with the wrong header checksum, and every unit that
# uses it then fails with redefinitions.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()
