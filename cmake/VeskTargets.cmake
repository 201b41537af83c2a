# One static library per folder: every src/**/*.cpp, public headers under include/. A folder
# that holds two libraries gives each its SOURCES.
function(vesk_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(DEFINED ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  endif()
  if(NOT srcs)
    # A library whose code has not landed yet still exports its headers and dependencies.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# One GoogleTest binary per library: every tests/**/*_test.cpp. Its tests are registered with
# CTest at the end of the configuration (vesk_register_gtests), when its links are known.
function(vesk_gtests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                  ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPS} GTest::gtest GTest::gmock
                                              GTest::gtest_main)
  # The test programs' own sources are the largest share of every build (network tests full
  # of Asio coroutines) and need neither full debug information nor the optimizer: line
  # tables serve the failure reports and backtraces. A sanitizer tree compiles them at -O0
  # (the libraries under test keep the tree's -O1), which halves their compile time there.
  if(VESK_SANITIZE)
    target_compile_options(${name}_tests PRIVATE -O0)
  else()
    target_compile_options(${name}_tests PRIVATE -g1)
  endif()
  # Compiled eight test files to a translation unit: the headers and the Asio and GoogleTest
  # templates they instantiate are then compiled once per eight files, which takes 60-70% off
  # the test programs' compile time (they are compiled in every tree the test command builds).
  # So a test file's helpers at namespace scope, anonymous namespaces included, need names no
  # other test file of the program uses: a clash mostly fails the build, but a helper that only
  # overloads another file's would be called in its place without a word. GCC's
  # -Wsubobject-linkage takes the included sources for headers, so it is off here.
  set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${name}_tests PRIVATE -Wno-subobject-linkage)
  set_property(GLOBAL APPEND PROPERTY VESK_GTEST_TARGETS ${name}_tests)
endfunction()

# Registers every GoogleTest binary's tests, one CTest test per test case, named
# Suite.Test (value-parametrised ones Prefix/Suite.Test/case_name, never printed bytes).
#   normal build:          every binary, label "unit";
#   VESK_SANITIZE=address: every binary, named asan.*, label "asan";
#   VESK_SANITIZE=thread:  the binaries that run against the test server (those linking
#                          vesk_test_server_fixture: the network tests), named tsan.*, label
#                          "tsan"; the others are not built.
# In a sanitizer tree, VESK_SANITIZER_PROGRAMS (a list of test program targets) narrows this
# to those programs: the bounded run of the test command.
# So a new library's tests/ folder joins every configuration by itself, and joins the thread
# sanitizer run as soon as it links the server fixture.
function(vesk_register_gtests)
  get_property(targets GLOBAL PROPERTY VESK_GTEST_TARGETS)
  set(prefix "")
  set(label unit)
  if(VESK_SANITIZE STREQUAL "address")
    set(prefix asan.)
    set(label asan)
  elseif(VESK_SANITIZE STREQUAL "thread")
    set(prefix tsan.)
    set(label tsan)
  endif()
  # scripts/test builds only this target in a sanitizer tree: the test programs and what they
  # link and run, not every library.
  add_custom_target(vesk_check_programs)
  if(TARGET vesk-test-server)
    add_dependencies(vesk_check_programs vesk-test-server)
  endif()
  get_property(extra GLOBAL PROPERTY VESK_CHECK_DEPENDS)
  if(extra)
    add_dependencies(vesk_check_programs ${extra})
  endif()
  foreach(target ${targets})
    get_target_property(links ${target} LINK_LIBRARIES)
    if(VESK_SANITIZE STREQUAL "thread" AND NOT "vesk_test_server_fixture" IN_LIST links)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
      continue()
    endif()
    if(VESK_SANITIZE AND VESK_SANITIZER_PROGRAMS AND NOT target IN_LIST VESK_SANITIZER_PROGRAMS)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
      continue()
    endif()
    add_dependencies(vesk_check_programs ${target})
    get_target_property(dir ${target} BINARY_DIR)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         NO_PRETTY_VALUES TEST_PREFIX "${prefix}" WORKING_DIRECTORY ${dir}
                         PROPERTIES TIMEOUT 300 LABELS ${label})
  endforeach()
endfunction()

# Registers the Python suites (tests/test_*.py) in the address sanitizer tree, named
# asan.python.<suite>, label "asan", run against the module built in that tree. As with the
# test programs, VESK_SANITIZER_PROGRAMS narrows them (entries python.<suite>). The interpreter
# is not instrumented, so the sanitizer runtimes are preloaded (they must be the first libraries
# loaded) and leak detection is off: the interpreter keeps objects alive until it exits.
#   vesk_sanitizer_python_tests(<suite files> ENVIRONMENT <the suites' environment>)
function(vesk_sanitizer_python_tests)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  if(NOT VESK_SANITIZE STREQUAL "address")
    return()
  endif()
  set(runtimes)
  foreach(lib libasan.so libubsan.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND runtimes ${path})
  endforeach()
  list(JOIN runtimes ":" preload)
  # The preload reaches every program the suites start. espeak-ng deadlocks at start-up with
  # the ASan runtime loaded into it, so the suites find it through a wrapper that drops it.
  set(wrappers ${CMAKE_BINARY_DIR}/sanitizer_wrappers)
  find_program(VESK_ESPEAK_NG espeak-ng)
  if(VESK_ESPEAK_NG)
    file(WRITE ${wrappers}/espeak-ng "#!/bin/sh\nexec env -u LD_PRELOAD ${VESK_ESPEAK_NG} \"$@\"\n")
    file(CHMOD ${wrappers}/espeak-ng PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
  set(targets)
  set(probe)
  foreach(suite ${ARG_UNPARSED_ARGUMENTS})
    get_filename_component(mod ${suite} NAME_WE)
    get_filename_component(dir ${suite} DIRECTORY)
    if(VESK_SANITIZER_PROGRAMS AND NOT "python.${mod}" IN_LIST VESK_SANITIZER_PROGRAMS)
      continue()
    endif()
    # Its out-of-memory cases cap the address space, which ASan's shadow memory cannot live in.
    if(mod STREQUAL "test_input_guards")
      continue()
    endif()
    set(targets vesk_voice)
    # The helper layer's suites also load the test-only probe module.
    file(STRINGS ${suite} probe_imports REGEX "import _vesk_probe")
    if(probe_imports)
      set(probe _vesk_probe)
    endif()
    # The interpreter sizes its recursion limit for uninstrumented frames; ASan's are several
    # times larger, so deep-nesting cases get a larger stack than the default 8 MiB.
    add_test(NAME asan.python.${mod}
             COMMAND sh -c "ulimit -s 65536 && exec \"$0\" -m unittest -v \"$1\""
                     ${Python3_EXECUTABLE} ${mod}
             WORKING_DIRECTORY ${dir})
    set_tests_properties(asan.python.${mod} PROPERTIES TIMEOUT 900 LABELS asan ENVIRONMENT
      "${ARG_ENVIRONMENT};LD_PRELOAD=${preload};ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=print_stacktrace=1"
      ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${wrappers}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VESK_CHECK_DEPENDS ${targets} ${probe})
endfunction()

# Makes this tree's CTest run the tests of the sanitizer trees named in VESK_SANITIZER_TREES
# (build/asan, build/tsan), when they have been configured. scripts/test builds them first.
function(vesk_include_sanitizer_trees)
  set(file ${CMAKE_BINARY_DIR}/vesk_sanitizer_trees.cmake)
  set(content "")
  foreach(tree ${VESK_SANITIZER_TREES})
    set(dir ${CMAKE_BINARY_DIR}/${tree})
    string(APPEND content "if(EXISTS \"${dir}/CTestTestfile.cmake\")\n"
                          "  subdirs(\"${dir}\")\n"
                          "endif()\n")
  endforeach()
  file(WRITE ${file} "${content}")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# A check that a test needing programs scripts/setup installs fails without them rather than
# skipping: runs COMMAND with a PATH that finds no program and passes when its output matches
# EXPECT (the failure, naming what is missing). Named without_programs.<name>; normal tree only.
#   vesk_without_programs_test(<name> LABEL <label> EXPECT <regex> COMMAND <command...>
#                              [WORKING_DIRECTORY <dir>] [ENVIRONMENT <variables...>])
function(vesk_without_programs_test name)
  cmake_parse_arguments(ARG "" "LABEL;EXPECT;WORKING_DIRECTORY" "COMMAND;ENVIRONMENT" ${ARGN})
  if(NOT VESK_BUILD_TESTS OR VESK_SANITIZE)
    return()
  endif()
  set(dir)
  if(ARG_WORKING_DIRECTORY)
    set(dir WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  endif()
  add_test(NAME without_programs.${name} COMMAND ${ARG_COMMAND} ${dir})
  # A folder that does not exist: an empty PATH would search the working directory.
  set_tests_properties(without_programs.${name} PROPERTIES TIMEOUT 300 LABELS ${ARG_LABEL}
    PASS_REGULAR_EXPRESSION "${ARG_EXPECT}"
    ENVIRONMENT "${ARG_ENVIRONMENT};PATH=${CMAKE_BINARY_DIR}/no-programs-here")
endfunction()
