# Targets of the components, their include roots and dependency checks, and the
# build-speed settings (precompiled headers, unity batches) they share.
#
# Include roots: a library exposes only its own folders. Each target gets
# ${CMAKE_BINARY_DIR}/include/<target>/ holding a symbolic link <folder> ->
# the source folder, so code keeps including "ZEZUZ/src/...", "base/..." or
# "host-sim/testing/..." while a component sees only its own headers and those
# of the libraries it links. A test executable also sees its component's
# tests/ folder.
#
# Dependencies: every DEPS entry must name a target (one of ours or an imported
# X::Y); anything else stops the configuration once all components are read.

include_guard(GLOBAL)

# Unity batches: sources compiled together in one translation unit. Every batch
# generates its own copy of the templates its sources share (Asio coroutines,
# fmt, the standard library), so larger batches cost less in all; 16 keeps an
# edit's rebuild short.
set(QV_UNITY_BATCH 16 CACHE STRING "Sources per unity batch of a library (with CMAKE_UNITY_BUILD)")
# Test programs compile in batches of twice that by default: their sources
# share the gtest, gmock and library templates more than a library's do, and
# one batch of 64 took 15-20% less CPU time than two of 32 (the drive's and
# rudiv's test programs).
set(QV_UNITY_TEST_BATCH "" CACHE STRING "Sources per unity batch of a test program (default twice QV_UNITY_BATCH)")

# _qv_even_batch(<out> <source count> [<most>]): the batch size that splits
# the sources into batches of even size, none above <most> (by default the
# test batch): 33 sources make two batches of 17 and 16, not one of 32 and one
# of a single source (which would still cost a batch's fixed part and take its
# own turn at the end of a build).
function(_qv_even_batch out count)
  if(ARGC GREATER 2)
    set(most ${ARGV2})
  else()
    set(most ${QV_UNITY_TEST_BATCH})
    if(NOT most)
      math(EXPR most "${QV_UNITY_BATCH} * 2")
    endif()
  endif()
  set(size ${most})
  math(EXPR batches "(${count} + ${most} - 1) / ${most}")
  if(batches GREATER 0)
    math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  endif()
  set(${out} ${size} PARENT_SCOPE)
endfunction()
# qv_even_unity_batches(<target> <most>): <target>'s sources in unity batches
# of even size, none above <most> (113 sources under 64 make two batches of
# 57, not one of 64 and one of 49). For the libraries whose sources share so
# much that fewer, larger batches cost less in all (see DEVELOPING.md).
function(qv_even_unity_batches target most)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  _qv_even_batch(size ${count} ${most})
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
endfunction()
option(QV_UNITY_TESTS "Compile test executables in unity batches too (with CMAKE_UNITY_BUILD)" ON)

# qv_library(<name> [SOURCES ...] [DEPS ...] [EXPOSE <folder>...] [UNITY_BATCH n] [TEST_SUPPORT])
#   One static library (an interface library without SOURCES). EXPOSE lists the
#   folders, relative to the repository root, its include root shows; the
#   default is the folder of the calling CMakeLists.txt. TEST_SUPPORT marks
#   code only tests (and benchmarks) link, such as stand-ins for services:
#   with tests built it compiles as the tests do (QV_TEST_COMPILE_OPTIONS, the
#   tests' precompiled header). The web stand-ins, on Beast, took 25 s of CPU
#   time with the libraries' flags in the sanitizer build.
function(qv_library name)
  cmake_parse_arguments(ARG "TEST_SUPPORT" "UNITY_BATCH" "SOURCES;DEPS;EXPOSE" ${ARGN})
  if(NOT ARG_EXPOSE)
    file(RELATIVE_PATH ARG_EXPOSE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    qv_include_root(${name} PUBLIC ${ARG_EXPOSE})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(ARG_TEST_SUPPORT AND QV_TESTS)
      target_compile_options(${name} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
      # The tests' precompiled header reads gtest's and gmock's headers.
      target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
      _qv_speed_up(${name} test "${ARG_UNITY_BATCH}")
    else()
      _qv_speed_up(${name} lib "${ARG_UNITY_BATCH}")
      set_property(GLOBAL APPEND PROPERTY QV_CODE_LIBRARIES ${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    qv_include_root(${name} INTERFACE ${ARG_EXPOSE})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  qv_check_deps(${name} ${ARG_DEPS})
endfunction()

# qv_test(<name> SOURCES ... [DEPS ...] [TIMEOUT seconds] [LABELS ...] [UNITY_BATCH n]
#         [SUITE_TESTS <test>=<folder>...] [OWN_TESTS_UNDER <folder>] [WITH <program>])
#   A GoogleTest executable registered with CTest as one test; TIMEOUT is for
#   the whole executable. Each SUITE_TESTS entry is a CTest test of its own
#   that runs the tests defined under <folder> (relative to the tree, ending
#   in /), which the executable's own test then leaves out; OWN_TESTS_UNDER
#   limits that test to the tests under <folder> (a program that other
#   components' suites join: qv_globbed_component's TESTS_WITH). Such a
#   program runs with base_test_main (base/testing/main.cpp), which chooses
#   the tests, instead of gtest's main. WITH compiles the sources into
#   <program> (declared before with OWN_TESTS_UNDER), in its unity batch,
#   and <name> is CTest's test of them there: a small test program paid a
#   test batch's fixed part and the templates it shares with the others
#   again (DEVELOPING.md). qv_build_paths(<name> ...) then reaches <program>.
function(qv_test name)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;UNITY_BATCH;OWN_TESTS_UNDER;WITH" "SOURCES;DEPS;LABELS;SUITE_TESTS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_WITH)
    set(selection "")
    foreach(source ${ARG_SOURCES})
      if(NOT IS_ABSOLUTE ${source})
        set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      endif()
      file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${source})
      list(APPEND selection ${source})
    endforeach()
    # A folder that holds these sources and no other is named as the folder.
    list(GET selection 0 first)
    get_filename_component(common ${first} DIRECTORY)
    file(GLOB in_folder RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${common}/*.cpp)
    list(SORT in_folder)
    set(sorted ${selection})
    list(SORT sorted)
    if(in_folder STREQUAL sorted)
      set(selection ${common}/)
    endif()
    list(JOIN selection "," selection)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    _qv_join_program(${ARG_WITH} "${ARG_SOURCES}" "${ARG_DEPS}" ${folder}/tests)
    _qv_program_tests(${name} ${ARG_WITH} "${selection}" "" ${ARG_TIMEOUT} "${ARG_LABELS}")
    set_property(GLOBAL PROPERTY QV_TEST_PROGRAM_OF_${name} ${ARG_WITH})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY QV_TEST_PROGRAMS ${name})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    qv_include_root(${name} PRIVATE ${folder}/tests)
  endif()
  if(ARG_SUITE_TESTS OR ARG_OWN_TESTS_UNDER)
    set(test_main base_test_main)
  else()
    set(test_main GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest ${test_main} GTest::gmock)
  target_compile_options(${name} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  qv_check_deps(${name} ${ARG_DEPS})
  if(NOT ARG_UNITY_BATCH)
    list(LENGTH ARG_SOURCES count)
    _qv_even_batch(ARG_UNITY_BATCH ${count})
  endif()
  _qv_speed_up(${name} test "${ARG_UNITY_BATCH}")
  if(NOT QV_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  # One CTest test per executable: starting a sanitized process for each case
  # cost three times what the cases themselves take. One case runs with
  # `<executable> --gtest_filter=Suite.Case`.
  _qv_program_tests(${name} ${name} "${ARG_OWN_TESTS_UNDER}" "${ARG_SUITE_TESTS}" ${ARG_TIMEOUT} "${ARG_LABELS}")
endfunction()

# _qv_join_program(<program> <sources> <deps> <tests folder>)
#   Another component's test sources and their libraries join <program>,
#   which sees their tests folder (relative to the tree) too; all its sources
#   stay in one unity batch.
function(_qv_join_program program sources deps tests_folder)
  if(NOT TARGET ${program})
    message(FATAL_ERROR "${tests_folder}: its tests join ${program}, which is no test program (yet)")
  endif()
  target_sources(${program} PRIVATE ${sources})
  target_link_libraries(${program} PRIVATE ${deps})
  qv_check_deps(${program} ${deps})
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${tests_folder}
     AND NOT EXISTS ${CMAKE_BINARY_DIR}/include/${program}/${tests_folder})
    qv_include_root(${program} PRIVATE ${tests_folder})
  endif()
  # 0: every source of the program in one batch, those its libraries bring
  # as well (INTERFACE_SOURCES).
  set_target_properties(${program} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
endfunction()

# _qv_program_tests(<test> <program> <own folder> <suite tests> <timeout> <labels>)
#   CTest's tests of one program: <test> runs what is under <own folder>
#   (everything when empty) but the suites of <suite tests> (<test>=<folder>/
#   each), and each of those runs as a test of its own.
function(_qv_program_tests name program own suite_tests timeout labels)
  set(left_out "")
  set(tests "")
  foreach(entry ${suite_tests})
    if(NOT entry MATCHES "^([A-Za-z0-9_]+)=(.+/)$")
      message(FATAL_ERROR "${name}: SUITE_TESTS expects <test>=<folder>/, not '${entry}'")
    endif()
    set(test ${CMAKE_MATCH_1})
    set(choice_of_${test} --qv_tests_under=${CMAKE_MATCH_2})
    add_test(NAME ${test} COMMAND ${program} --gtest_brief=1 ${choice_of_${test}})
    list(APPEND tests ${test})
    list(APPEND left_out ${CMAKE_MATCH_2})
  endforeach()
  set(choice_of_${name} "")
  if(own)
    list(APPEND choice_of_${name} --qv_tests_under=${own})
  endif()
  if(left_out)
    list(JOIN left_out "," left_out)
    list(APPEND choice_of_${name} --qv_tests_not_under=${left_out})
  endif()
  add_test(NAME ${name} COMMAND ${program} --gtest_brief=1 ${choice_of_${name}})
  set(all_tests ${name} ${tests})
  foreach(test ${all_tests})
    if(test IN_LIST QV_TESTS_AS_USER)
      add_test(NAME ${test}_as_user COMMAND ${PROJECT_SOURCE_DIR}/scripts/as-test-user.sh ${PROJECT_SOURCE_DIR}
               $<TARGET_FILE:${program}> --gtest_brief=1 ${choice_of_${test}})
      set_tests_properties(${test}_as_user PROPERTIES SKIP_RETURN_CODE 77)
      list(APPEND all_tests ${test}_as_user)
    endif()
  endforeach()
  foreach(test ${all_tests})
    set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout} LABELS "${labels}")
    string(REGEX REPLACE "_as_user$" "" costed ${test})
    foreach(entry ${QV_TEST_COSTS})
      if(entry MATCHES "^${costed}=(.+)$")
        set_tests_properties(${test} PROPERTIES COST ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
endfunction()

# The tests that run a second time as the ordinary account qvtest when the
# tests run as root (scripts/as-test-user.sh; <test>_as_user, skipped with the
# reason otherwise): the drive's program, its pipes' peers and its SQL pipe,
# the local pipes and the FUSE mount, and the broker. The user who mounts a
# drive is not root, and root unmounts and reads what an ordinary user
# cannot; and the installed applications' discovery and manager, whose
# unreadable folders root reads.
set(QV_TESTS_AS_USER voduzo_program_test voduzo_peers_test voduzo_sql_program_test platform_test mount_sql_test
    quovanta_applications_test)

# The longest test programs with their seconds on 2 cores, four at a time
# (the test job's run on a quiet machine; only their order matters to
# CTest). CTest starts the costliest tests first; without this (and without
# the record of an earlier run, which a fresh clone lacks) it starts them in
# the order they were added, and the longest, added late, ran on alone for
# half a minute after all others had ended. A figure left behind does the
# same: the transfer tests, listed at 16 s when they took 55, started after
# five others and ended 30 s after them. Add a test here when it takes more
# than a few seconds, and correct the figures when they move. A suite whose
# test <component>_<suite>_test is named here is a CTest test of its own
# (qv_test_suites), so that CTest runs it beside the others; the programs of
# several suites have the sum of their suites' seconds.
set(QV_TEST_COSTS voduzo_program_test=110 voduzo_sql_program_test=50 voduzo_peers_test=45 voduzo_debug_program_test=30 voduzo_drive_cut_test=60 voduzo_two_drives_test=32 zoredidaruv_test=75 zoredidaruv_cut_test=8 zoredidaruv_cut_run_test=8 zoredidaruv_cut_values_test=8 zoredidaruv_cut_attach_test=8 hostsim_test=69 rudiv_test=42
    quovanta_lib_test=56 voduzo_test=46 rudiv_member_write_host_test=37 mount_sql_test=18
    DEVORO_editor_run_host_test=17 DEVORO_database_host_test=15 zezuz_test=14 DEVORO_test=12
    quovanta_program_test=20 quovanta_webdriver_test=45 DEVORO_editor_test=10 base_test=7 product_mcp_test=6 platform_test=4)

# qv_test_suites(<name> <suite folder>... [DEPS ...] [TIMEOUT seconds] [PROGRAM <program>])
#   The test program of a component's suite folders (absolute paths; a
#   folder's name is its suite): every suite compiles into the one program
#   PROGRAM (default <name>_test); a suite whose test <name>_<suite>_test is in
#   QV_TEST_COSTS runs as that CTest test of its own (the program run for the
#   tests under its folder), beside the test of the rest. Each test program
#   links gtest, gmock, the sanitizer runtimes and its libraries, and compiles
#   its unity batches with their own copies of the templates they share: one
#   program for the suites costs a fraction of one per suite (the drive's
#   program suite, 15 sources, in the drive's test batch: 6-9% less CPU time
#   than the two programs). Their file-local names must therefore be unique
#   across the program's sources, and so must the names of their classes and
#   inline functions outside anonymous namespaces. JOIN <folder> (with
#   PROGRAM another component's program) compiles the suites into that
#   program, and <name>_test is CTest's test of the tests under <folder>.
#   qv_suite_program(<var> <name> <suite>) gives the program that holds a suite.
function(qv_test_suites name)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;PROGRAM;OWN_TESTS_UNDER;JOIN" "DEPS" ${ARGN})
  if(NOT ARG_PROGRAM)
    set(ARG_PROGRAM ${name}_test)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(merged_sources "")
  set(suite_tests "")
  set(own_count 0)
  set(kept_count 0)
  foreach(suite_dir ${ARG_UNPARSED_ARGUMENTS})
    if(NOT IS_DIRECTORY ${suite_dir})
      continue()
    endif()
    get_filename_component(suite ${suite_dir} NAME)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${suite_dir}/*.cpp)
    if(NOT test_sources)
      continue()
    endif()
    list(LENGTH test_sources count)
    set(test ${name}_${suite}_test)
    list(APPEND merged_sources ${test_sources})
    if(";${QV_TEST_COSTS};" MATCHES ";${test}=")
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${suite_dir})
      list(APPEND suite_tests ${test}=${folder}/)
      math(EXPR kept_count "${kept_count} + ${count}")
    else()
      math(EXPR own_count "${own_count} + ${count}")
    endif()
    set_property(GLOBAL PROPERTY QV_SUITE_PROGRAM_${name}_${suite} ${ARG_PROGRAM})
  endforeach()
  if(merged_sources AND ARG_JOIN)
    # Another component's program: its sources, libraries and include root
    # join that program's, in one unity batch with them, and its tests run as
    # this component's CTest tests.
    _qv_join_program(${ARG_PROGRAM} "${merged_sources}" "${ARG_DEPS}" ${ARG_JOIN})
    _qv_program_tests(${name}_test ${ARG_PROGRAM} ${ARG_JOIN}/ "${suite_tests}" ${ARG_TIMEOUT} "")
  elseif(merged_sources)
    # The suites with tests of their own join the batches the others make
    # (the drive's 64 sources and its program suite's 15: one batch of 79).
    set(batch_args "")
    if(suite_tests)
      _qv_even_batch(size ${own_count})
      math(EXPR batches "(${own_count} + ${size} - 1) / ${size}")
      if(batches LESS 1)
        set(batches 1)
      endif()
      math(EXPR size "(${own_count} + ${kept_count} + ${batches} - 1) / ${batches}")
      set(batch_args UNITY_BATCH ${size})
    endif()
    set(own_args "")
    if(ARG_OWN_TESTS_UNDER)
      set(own_args OWN_TESTS_UNDER ${ARG_OWN_TESTS_UNDER})
    endif()
    qv_test(${ARG_PROGRAM} SOURCES ${merged_sources} DEPS ${ARG_DEPS} TIMEOUT ${ARG_TIMEOUT}
      ${batch_args} ${own_args} SUITE_TESTS ${suite_tests})
  endif()
endfunction()

function(qv_suite_program var name suite)
  get_property(program GLOBAL PROPERTY QV_SUITE_PROGRAM_${name}_${suite})
  set(${var} ${program} PARENT_SCOPE)
endfunction()

# qv_globbed_component(<name> [DEPS ...] [TEST_DEPS ...] [TIMEOUT seconds]
#                      [TEST_HOST | TESTS_WITH <component>])
#   For components that several people grow at once: the library is every
#   src/**/*.cpp and exposes src/; each folder tests/<suite>/ with sources is
#   a suite of the component's test programs (qv_test_suites). A folder
#   tests/support/ becomes the interface library <name>_test_support, for
#   other components' tests. Adding a file needs no edit of this folder's
#   CMakeLists. EXCLUDE lists folders (relative to the component, such as
#   src/transfer or tests/transfer_unit) that belong to a library of their own
#   and are left out. TESTS_WITH compiles the suites into the test program of
#   <component> (declared before with TEST_HOST), in its unity batch, while
#   they still run as this component's CTest tests: the SQL library's small
#   test programs paid the fixed part of a test batch and the templates
#   they share again each (below, DEVELOPING.md).
function(qv_globbed_component name)
  cmake_parse_arguments(ARG "TEST_HOST" "TIMEOUT;TESTS_WITH" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${excluded}/")
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "${folder}: no sources under src/ for the component ${name}")
  endif()
  qv_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} EXPOSE ${folder}/src)
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
    qv_library(${name}_test_support DEPS ${name} ${ARG_TEST_DEPS} EXPOSE ${folder}/tests/support)
  endif()
  file(GLOB suites LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*)
  set(suite_dirs "")
  foreach(suite_dir ${suites})
    file(RELATIVE_PATH suite_folder ${CMAKE_CURRENT_SOURCE_DIR} ${suite_dir})
    if(NOT suite_folder IN_LIST ARG_EXCLUDE)
      list(APPEND suite_dirs ${suite_dir})
    endif()
  endforeach()
  set(placement "")
  if(ARG_TEST_HOST)
    set(placement OWN_TESTS_UNDER ${folder}/tests/)
  elseif(ARG_TESTS_WITH)
    set(placement PROGRAM ${ARG_TESTS_WITH}_test JOIN ${folder}/tests)
  endif()
  qv_test_suites(${name} ${suite_dirs} DEPS ${name} ${ARG_TEST_DEPS} TIMEOUT ${ARG_TIMEOUT} ${placement})
endfunction()

# qv_quick_sanitized_start(<program> <library>...)
#   For a program the sanitizer build's tests start hundreds of times: in that
#   build it links without position independence and with the archives
#   lib<library>.a that the installed Debian development packages ship, in
#   place of those shared libraries (which are then left out: as-needed). A
#   sanitized start spent half of its processor time or more before main,
#   much of it in the loader: mapping and relocating every shared library, and the program's
#   own relative relocations, each relocated page copied (the sanitizer's
#   descriptor of every global holds pointers: host-sim had 64,000 of them,
#   the drive's program 276,000). Name only libraries that no shared library
#   left in the program needs, so that none is there twice. Other builds link
#   as every program does.
function(qv_quick_sanitized_start target)
  if(NOT QV_SANITIZE)
    return()
  endif()
  set(archives "")
  foreach(lib ${ARGN})
    find_library(QV_ARCHIVE_${lib} NAMES lib${lib}.a)
    if(QV_ARCHIVE_${lib})
      list(APPEND archives ${QV_ARCHIVE_${lib}})
    endif()
  endforeach()
  # The archives come before the shared libraries on the link line (a
  # target's own items precede what its libraries bring), so they define
  # what the program's code uses.
  target_link_libraries(${target} PRIVATE ${archives} ${CMAKE_DL_LIBS} Threads::Threads)
  target_link_options(${target} PRIVATE -no-pie LINKER:--as-needed)
endfunction()

# qv_libraries_first_in_tests(): every test program of the sanitizer build
#   links the libraries it tests (qv_library's, not the test support) whole
#   and ahead of its own objects. The linker keeps the first copy of each
#   inline function and template it meets, and a program's own objects come
#   first: the test sources' copies, compiled at -O0, were the ones every
#   call from the libraries reached that their -Og code had not inlined
#   (std::string's members, containers, Asio, the async toolkit). Libraries
#   a program links whole already (WHOLE_ARCHIVE) keep their place. Called
#   once, after every target exists.
function(qv_libraries_first_in_tests)
  if(NOT QV_SANITIZE)
    return()
  endif()
  get_property(programs GLOBAL PROPERTY QV_TEST_PROGRAMS)
  get_property(code GLOBAL PROPERTY QV_CODE_LIBRARIES)
  foreach(program ${programs})
    set(queue ${program})
    set(seen "")
    set(whole "")
    while(queue)
      list(POP_FRONT queue target)
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(items ${target} ${property})
        if(NOT items)
          continue()
        endif()
        foreach(item ${items})
          if(item MATCHES "^\\$<LINK_LIBRARY:WHOLE_ARCHIVE,([^>]+)>$")
            set(item ${CMAKE_MATCH_1})
            list(APPEND whole ${item})
          elseif(item MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
            set(item ${CMAKE_MATCH_1})
          endif()
          if(TARGET ${item} AND NOT item IN_LIST seen)
            list(APPEND seen ${item})
            list(APPEND queue ${item})
          endif()
        endforeach()
      endforeach()
    endwhile()
    set(first "")
    foreach(library ${seen})
      if(library IN_LIST code AND NOT library IN_LIST whole)
        list(APPEND first $<TARGET_FILE:${library}>)
      endif()
    endforeach()
    if(first)
      target_link_options(${program} BEFORE PRIVATE LINKER:--whole-archive ${first} LINKER:--no-whole-archive)
    endif()
  endforeach()
endfunction()

# qv_build_paths(<target> <MACRO>=<program target or absolute path>...)
#   Defines each MACRO in <target>'s sources as a string: the path of a program
#   built here (and builds it first), or of a file or folder, relative to the
#   folder of <target>'s own program; base::testing::build_path() makes it
#   whole at run time. Absolute paths in compile definitions would tie every
#   compile of <target> to the folder the tree was cloned to, and a compiler
#   cache could not serve a fresh clone elsewhere.
function(qv_build_paths target)
  # A test compiled into another test program (qv_test's WITH) gives its
  # paths to that program.
  get_property(program GLOBAL PROPERTY QV_TEST_PROGRAM_OF_${target})
  if(program)
    set(target ${program})
  endif()
  # A test program this configuration does not build (QV_TESTS off, as in
  # the benchmarks' build) needs no paths.
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(entry ${ARGN})
    if(NOT entry MATCHES "^([A-Za-z0-9_]+)=(.+)$")
      message(FATAL_ERROR "${target}: qv_build_paths expects MACRO=target-or-path, not '${entry}'")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(value ${CMAKE_MATCH_2})
    if(TARGET ${value})
      add_dependencies(${target} ${value})
      set(value "$<TARGET_FILE:${value}>")
    endif()
    target_compile_definitions(${target} PRIVATE
      "${name}=\"$<PATH:RELATIVE_PATH,${value},$<TARGET_FILE_DIR:${target}>>\"")
  endforeach()
endfunction()

# qv_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>...)
#   Gives <target> the include root ${CMAKE_BINARY_DIR}/include/<target>/ that
#   shows each <folder> (relative to the repository root) under its own path.
function(qv_include_root target scope)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  foreach(folder ${ARGN})
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
      message(FATAL_ERROR "${target}: the folder ${folder} it exposes does not exist")
    endif()
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()

# qv_check_deps(<target> <dep>...)
#   Records dependencies to be checked once every component is configured:
#   each must be a target, also inside $<LINK_LIBRARY:feature,...>.
function(qv_check_deps target)
  foreach(dep ${ARGN})
    if(dep MATCHES "^\\$<LINK_LIBRARY:[^,>]+,(.+)>$")
      string(REPLACE "," ";" inner "${CMAKE_MATCH_1}")
    elseif(dep MATCHES "^\\$<")
      message(FATAL_ERROR "${target}: dependency ${dep} is an expression the check cannot read")
    else()
      set(inner ${dep})
    endif()
    foreach(name ${inner})
      set_property(GLOBAL APPEND PROPERTY QV_DEPENDENCIES "${target}@${name}@${CMAKE_CURRENT_LIST_FILE}")
    endforeach()
  endforeach()
endfunction()

function(_qv_verify_dependencies)
  get_property(entries GLOBAL PROPERTY QV_DEPENDENCIES)
  set(failed FALSE)
  foreach(entry ${entries})
    string(REPLACE "@" ";" parts "${entry}")
    list(GET parts 0 target)
    list(GET parts 1 dep)
    list(GET parts 2 file)
    if(NOT TARGET ${dep})
      message(SEND_ERROR "${target} (${file}) depends on '${dep}', which is no target")
      set(failed TRUE)
    endif()
  endforeach()
  if(failed)
    message(FATAL_ERROR "Dependencies name missing targets; fix the DEPS lists above")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qv_verify_dependencies)

# Precompiled headers: the third-party and standard headers nearly every
# source reads are compiled once per kind (lib, test) by a donor target and
# reused by every library and test with the same flags.
function(_qv_pch_donor kind out)
  set(donor qv_pch_${kind})
  if(NOT TARGET ${donor})
    set(stub ${CMAKE_BINARY_DIR}/qv_pch/${kind}.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "// Donor of the ${kind} precompiled header.\n")
    add_library(${donor} OBJECT ${stub})
    set_target_properties(${donor} PROPERTIES UNITY_BUILD OFF)
    # The same usage requirements as every consumer, so the header stays valid.
    target_link_libraries(${donor} PRIVATE ${QV_PCH_USAGE})
    target_precompile_headers(${donor} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/lib.hpp)
    if(kind STREQUAL "test")
      target_compile_options(${donor} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
      target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
      target_precompile_headers(${donor} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/test.hpp)
    endif()
  endif()
  set(${out} ${donor} PARENT_SCOPE)
endfunction()

# The libraries whose headers the precompiled header reads. Their usage
# requirements (compile definitions such as BOOST_SYSTEM_NO_LIB) decide whether
# a source can use the header: g++ refuses it, and compiles every header of it
# anew, when a macro it depends on is defined differently. Every target that
# reuses the header therefore gets them too.
set(QV_PCH_USAGE Threads::Threads Boost::system Boost::json spdlog::spdlog fmt::fmt)

function(_qv_speed_up target kind batch)
  if(QV_PCH)
    _qv_pch_donor(${kind} donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
    target_link_libraries(${target} PRIVATE ${QV_PCH_USAGE})
    # The header reads Asio's, which only declare Asio's compiled code
    # (BOOST_ASIO_SEPARATE_COMPILATION): its static error categories are
    # referenced by every source, Asio used or not.
    if(NOT target STREQUAL "base_asio")
      target_link_libraries(${target} PRIVATE base_asio)
    endif()
  endif()
  if(NOT batch)
    set(batch ${QV_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${batch})
endfunction()

# qv_program(<target> [TEST])
#   A program's own source (its main, a stand-in's) reuses a precompiled
#   header: the tests' with TEST (for a program that compiles as the tests do,
#   with QV_TEST_COMPILE_OPTIONS; it gets gtest's compile options, on which
#   that header depends), else the libraries'. Loading the header takes about
#   a second, so only for a source that takes a few: 1-2.4 s less each for
#   sources of 3-13 s (15 s over eleven programs), nothing for one of 2 s.
function(qv_program target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT QV_PCH)
    return()
  endif()
  if(ARG_TEST)
    if(NOT QV_TESTS)
      return()
    endif()
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
    _qv_speed_up(${target} test "")
  else()
    _qv_speed_up(${target} lib "")
  endif()
endfunction()
