# mr_library(<folder> [DEPS targets...]): a static library from every source in src/<folder>.
function(mr_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(mr_${name} STATIC ${srcs})
  target_include_directories(mr_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(mr_${name} PUBLIC ${ARG_DEPS})
endfunction()

# mr_test_suite(<folder> [DEPS targets...]): one GoogleTest program for tests/<folder>, labelled by folder.
function(mr_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_executable(tests_${name} ${srcs})
  target_link_libraries(tests_${name} PRIVATE mr_testsupport ${ARG_DEPS} GTest::gtest GTest::gmock)
  gtest_discover_tests(tests_${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${name} TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endfunction()
