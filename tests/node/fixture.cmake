# The fixture maker, and the small fixture every test of the tree may use:
# made once per build tree by a CTest setup entry, never committed. It is a
# chain of the node core (main network), with the prepared store a core node
# on it starts from; its proof of work makes it take some seconds. The large
# fixture (ten thousand blocks, about a tenth of a second each) is made only
# for the benchmarks, by hand:
#   make_fixture --out <build>/node_fixture_10k --blocks 10000
add_executable(make_fixture ${CMAKE_CURRENT_SOURCE_DIR}/make_fixture.cpp)
target_compile_options(make_fixture PRIVATE ${CORVAN_WARNINGS})
target_link_libraries(make_fixture PRIVATE node Boost::program_options)

if(CORVAN_BUILD_TESTS)
  set(CORVAN_NODE_FIXTURE_DIR ${CMAKE_BINARY_DIR}/node_fixture)
  add_test(NAME node.make_small_fixture
           COMMAND make_fixture --out ${CORVAN_NODE_FIXTURE_DIR} --seed 1)
  set_tests_properties(node.make_small_fixture PROPERTIES FIXTURES_SETUP node_fixture)
  foreach(exe unit_node unit_wallet unit_simplewallet)
    if(TARGET ${exe})
      add_dependencies(${exe} make_fixture)
    endif()
  endforeach()
endif()

# The core chain's tests each start from a copy of one mined chain (90
# coinbase blocks to the first fixture wallet), mined once per CTest run by a
# setup entry of its own; run outside CTest, they mine it themselves.
add_executable(make_mined_store ${CMAKE_CURRENT_SOURCE_DIR}/make_mined_store.cpp)
target_compile_options(make_mined_store PRIVATE ${CORVAN_WARNINGS})
target_link_libraries(make_mined_store PRIVATE node Boost::program_options)
if(CORVAN_BUILD_TESTS)
  add_test(NAME node.make_core_chain_store
           COMMAND make_mined_store --out ${CMAKE_BINARY_DIR}/core_chain_store --blocks 90)
  set_tests_properties(node.make_core_chain_store PROPERTIES FIXTURES_SETUP core_chain_store)
  if(TARGET unit_node)
    add_dependencies(unit_node make_mined_store)
  endif()
endif()

# The scan benchmark makes the large fixture itself when it is missing.
if(TARGET bench_wallet_scan)
  add_dependencies(bench_wallet_scan make_fixture)
endif()

# The fuzz target over the node's readers of outside bytes needs the node's
# library beside the project's.
if(TARGET fuzz_node_relay)
  target_link_libraries(fuzz_node_relay PRIVATE node)
endif()
if(TARGET bench_node_chain)
  target_link_libraries(bench_node_chain PRIVATE node)
endif()
