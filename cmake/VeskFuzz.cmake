# Fuzz programs. Every <folder>/fuzz/<name>_fuzz.cpp defines
#   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
# and may have seed files in <folder>/fuzz/corpus/<name>/. Adding a target needs nothing else.
#
# Each target is linked with the driver in common/fuzz/engine/ and with copies of the
# libraries it tests built under AddressSanitizer and UndefinedBehaviorSanitizer (no recovery)
# and with coverage hooks (-fsanitize-coverage=trace-pc,trace-cmp) that feed the driver's
# in-process coverage-guided loop. CTest runs two tests per target:
#   fuzz.<name>          every seed, then a fixed number of seeded random mutations of them;
#   fuzz.<name>.guided   VESK_FUZZ_SECONDS of coverage-guided fuzzing from a fixed seed.
# Longer runs: scripts/fuzz.
set(VESK_FUZZ_SECONDS 10 CACHE STRING "Seconds of coverage-guided fuzzing per target in CTest")

# -O1 -g1 whatever the build type: what fuzzing setups commonly use, and half the compile time
# of -O2 -g under the sanitizers; line tables are enough for the reports.
set(vesk_fuzz_sanitize -O1 -g1 -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
set(vesk_fuzz_coverage -fsanitize-coverage=trace-pc,trace-cmp)

# The driver: not instrumented itself.
file(GLOB vesk_fuzz_engine_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/fuzz/engine/*.cpp)
add_library(vesk_fuzz_engine STATIC EXCLUDE_FROM_ALL ${vesk_fuzz_engine_srcs})
target_include_directories(vesk_fuzz_engine PRIVATE ${PROJECT_SOURCE_DIR}/common/fuzz)
# The sanitizer runtime (a shared library) finds the driver's default options and comparison
# hooks by name, so the programs export them.
target_link_options(vesk_fuzz_engine PUBLIC -fsanitize=address,undefined
  "LINKER:--export-dynamic-symbol=__sanitizer_weak_hook_*"
  "LINKER:--export-dynamic-symbol=__asan_default_options"
  "LINKER:--export-dynamic-symbol=__ubsan_default_options")

# vesk_fuzz_library(<name> DIR <library folder> [EXCLUDE <regex>...] DEPS ...): an
# instrumented copy of every <folder>/src/**/*.cpp whose path below src/ matches no EXCLUDE.
function(vesk_fuzz_library name)
  cmake_parse_arguments(ARG "" "DIR" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB_RECURSE all_srcs CONFIGURE_DEPENDS ${ARG_DIR}/src/*.cpp)
  set(srcs)
  foreach(src ${all_srcs})
    file(RELATIVE_PATH rel ${ARG_DIR}/src ${src})
    set(keep TRUE)
    foreach(pattern ${ARG_EXCLUDE})
      if(rel MATCHES "${pattern}")
        set(keep FALSE)
      endif()
    endforeach()
    if(keep)
      list(APPEND srcs ${src})
    endif()
  endforeach()
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${srcs})
  target_include_directories(${name} PUBLIC ${ARG_DIR}/include PRIVATE ${ARG_DIR}/src)
  target_compile_options(${name} PUBLIC ${vesk_fuzz_sanitize} ${vesk_fuzz_coverage})
  # The optimizer's uninitialized-use guesses are noisy under the sanitizers; the normal build
  # keeps the warning.
  target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  target_link_options(${name} PUBLIC -fsanitize=address,undefined)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vesk_fuzz_targets(<fuzz folder> LIBS ...): one program and two tests per *_fuzz.cpp.
function(vesk_fuzz_targets dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${name})
    add_executable(${name}_fuzz ${src})
    target_link_libraries(${name}_fuzz PRIVATE vesk_fuzz_engine ${ARG_LIBS})
    set_property(GLOBAL APPEND PROPERTY VESK_FUZZ_TARGETS ${name})
    set(findings ${CMAKE_BINARY_DIR}/fuzz/findings)
    file(MAKE_DIRECTORY ${findings})
    add_test(NAME fuzz.${name} COMMAND ${name}_fuzz replay ${dir}/corpus/${name} 20000
             WORKING_DIRECTORY ${findings})
    add_test(NAME fuzz.${name}.guided
             COMMAND ${name}_fuzz fuzz -seconds=${VESK_FUZZ_SECONDS} -seed=1 -timeout=20
                     -out=${CMAKE_BINARY_DIR}/fuzz/corpus/${name} -artifacts=${findings}
                     ${dir}/corpus/${name})
    set_tests_properties(fuzz.${name} fuzz.${name}.guided PROPERTIES TIMEOUT 600 LABELS fuzz
      ENVIRONMENT "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1")
  endforeach()
endfunction()

# The targets read bytes: the vocabulary, the codecs and HTTP/3's frames and QPACK. The
# connection code (QUIC, the HTTP/3 streams, the session opening, TLS, the HTTP client) is
# the costliest to compile under the sanitizers and no target reaches it, so it has no copy.
vesk_fuzz_library(ruvo_common_fuzzing DIR ${PROJECT_SOURCE_DIR}/common
  EXCLUDE "^(quic|session|http)/" "^h3/(bi_streams|uni_streams|request|task|codes)\\.cpp$"
          "^(tls|task)\\.cpp$"
  DEPS PkgConfig::NETTLE fmt::fmt Threads::Threads)
target_compile_options(ruvo_common_fuzzing PUBLIC -Wno-mismatched-new-delete)
vesk_fuzz_library(zef_fuzzing DIR ${PROJECT_SOURCE_DIR}/zef
  DEPS ruvo_common_fuzzing rnn_vad deep_filter PkgConfig::OPUS PkgConfig::SAMPLERATE
       PkgConfig::WEBRTC_APM
       PkgConfig::KISSFFT PkgConfig::NETTLE)

vesk_fuzz_targets(${PROJECT_SOURCE_DIR}/common/fuzz LIBS ruvo_common_fuzzing)
vesk_fuzz_targets(${PROJECT_SOURCE_DIR}/zef/fuzz LIBS zef_fuzzing ruvo_common_fuzzing)

# The driver itself: from an empty corpus it must find a bug hidden behind comparisons.
add_executable(fuzz_engine_selftest ${PROJECT_SOURCE_DIR}/common/fuzz/engine/selftest/planted_bug.cpp)
target_compile_options(fuzz_engine_selftest PRIVATE ${vesk_fuzz_sanitize} ${vesk_fuzz_coverage})
target_link_libraries(fuzz_engine_selftest PRIVATE vesk_fuzz_engine)
add_test(NAME fuzz.engine.finds_planted_bug
         COMMAND ${PROJECT_SOURCE_DIR}/common/fuzz/engine/selftest/finds_planted_bug.sh
                 $<TARGET_FILE:fuzz_engine_selftest>)
set_tests_properties(fuzz.engine.finds_planted_bug PROPERTIES TIMEOUT 600 LABELS fuzz)
