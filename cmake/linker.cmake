# The test executables link every static library; lld (or gold) does that in a
# fraction of the time of the default bfd linker. Whichever is found first is
# used, the default otherwise. CORVAN_LINKER= (empty) keeps the default.
include(CheckLinkerFlag)
set(CORVAN_LINKER "auto" CACHE STRING "Linker for -fuse-ld (auto: lld, then gold; empty: the compiler's default)")
if(CORVAN_LINKER STREQUAL "auto")
  set(candidates lld gold)
else()
  set(candidates ${CORVAN_LINKER})
endif()
foreach(linker ${candidates})
  string(MAKE_C_IDENTIFIER "CORVAN_HAS_LD_${linker}" flag_var)
  check_linker_flag(CXX "-fuse-ld=${linker}" ${flag_var})
  if(${flag_var})
    add_link_options("-fuse-ld=${linker}")
    message(STATUS "Linker: ${linker}")
    break()
  endif()
endforeach()
