# qv_library(<name> SOURCES ... [DEPS ...])
#   One static library per component; headers live beside sources and are
#   included as "<component>/<path>.hpp" from the repository root.
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# qv_test(<name> SOURCES ... [DEPS ...] [TIMEOUT seconds] [LABELS ...])
#   A GoogleTest executable registered with CTest, test by test.
function(qv_test name)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    EXTRA_ARGS --gtest_brief=1)
endfunction()

# qv_globbed_component(<name> [DEPS ...] [TEST_DEPS ...])
#   For components that several people grow at once: the library is every
#   src/**/*.cpp, and each folder tests/<suite>/ becomes one test executable
#   <name>_<suite>_test. Adding a file needs no edit of this folder's CMakeLists.
function(qv_globbed_component name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    return()
  endif()
  foreach(dep ${ARG_DEPS} ${ARG_TEST_DEPS})
    if(NOT dep MATCHES "::" AND NOT TARGET ${dep})
      message(STATUS "${name}: waiting for ${dep}; not built yet")
      return()
    endif()
  endforeach()
  qv_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  file(GLOB suites LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*)
  foreach(suite_dir ${suites})
    if(IS_DIRECTORY ${suite_dir})
      get_filename_component(suite ${suite_dir} NAME)
      file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${suite_dir}/*.cpp)
      if(test_sources)
        qv_test(${name}_${suite}_test SOURCES ${test_sources} DEPS ${name} ${ARG_TEST_DEPS}
                TIMEOUT ${ARG_TIMEOUT})
      endif()
    endif()
  endforeach()
endfunction()
