# Clean builds compile each library's files in batches: the headers every file
# reads (the JSON, formatting and logging libraries, GoogleTest) are parsed and
# instantiated once per batch instead of once per file. File-local names must
# therefore be unique within a folder.
option(ZOLMI_UNITY_BUILD "Compile each library and test program in batches of files" ON)
set(ZOLMI_UNITY_BATCH_SIZE 16 CACHE STRING "Files compiled together in one batch")

function(zolmi_batch_sources target)
  if(ZOLMI_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZOLMI_UNITY_BATCH_SIZE})
  endif()
endfunction()

# One library per source folder: a wrong dependency between folders becomes a
# link error. Sources are picked up from the folder so adding a file needs no
# edit here.
function(zolmi_add_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${sources})
  zolmi_batch_sources(${name})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZOLMI_LIBRARIES ${name})
endfunction()

# One test executable per folder of tests/, each test registered with CTest.
function(zolmi_add_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${name} ${sources})
  zolmi_batch_sources(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zolmi_test_support zolmi_test_main GTest::gtest GTest::gmock)
  # GoogleTest and GoogleMock are the heaviest headers every test file reads
  # (batched builds read them once per batch).
  if(NOT ZOLMI_UNITY_BUILD)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  # Most of a test file's compile time goes to optimising code that runs
  # once; the code under test stays optimised in its own libraries.
  if(NOT ZOLMI_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # The list is made once when the program is linked: made when tests start,
  # several CTest runs at once over a fresh build all rewrote it while the
  # others read it, and ran tests twice or lost them.
  gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
