# Helpers shared by every fragment.
#
#   tw_library(NAME n SOURCES a.cpp ... [DEPS targets...])   library of our own code (static;
#       shared in sanitizer builds)
#   tw_test(NAME n SOURCES a_test.cpp ... [DEPS targets...] [PROPERTIES name value...])
#       GoogleTest executable, registered with CTest and run through tw-hermetic; PROPERTIES
#       are set on each of its tests
#   tw_bench(NAME n SOURCES a_bench.cpp ... [DEPS targets...]) Google Benchmark executable (not a test)
#   tw_program(NAME n SOURCES ... [DEPS ...] [OUTPUT_NAME x])  a program (daemon, stand-in peers, tools)
#   tw_fuzz(NAME n SOURCES ... [DEPS ...] CORPUS dir)  a fuzz target: with TW_FUZZ a libFuzzer
#       program (part of the target tw_fuzzers); otherwise a program that replays the corpus
#       once, registered with CTest
#
# Relative SOURCES are taken from the folder of the fragment that calls the function.

set(TW_WARNINGS -Wall -Wextra)

function(_tw_sources out)
  set(res)
  foreach(s ${ARGN})
    if(IS_ABSOLUTE "${s}")
      list(APPEND res "${s}")
    else()
      list(APPEND res "${CMAKE_CURRENT_LIST_DIR}/${s}")
    endif()
  endforeach()
  set(${out} ${res} PARENT_SCOPE)
endfunction()

# An executable of our own code: sources, warnings, the tree's includes, the
# message classes and `deps`.
function(_tw_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  _tw_sources(srcs ${A_SOURCES})
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${TW_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tw_proto_link ${A_DEPS})
endfunction()

function(tw_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  _tw_sources(srcs ${A_SOURCES})
  add_library(${A_NAME} ${TW_LIBRARY_TYPE} ${srcs})
  target_compile_options(${A_NAME} PRIVATE ${TW_WARNINGS})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC tw_proto_link ${A_DEPS})
endfunction()

# The launcher of every test program, keeping the source and build trees in
# view wherever they are.
set(TW_HERMETIC ${PROJECT_BINARY_DIR}/tw-hermetic --keep ${PROJECT_SOURCE_DIR} --keep ${PROJECT_BINARY_DIR})

function(tw_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  _tw_executable(${A_NAME} SOURCES ${A_SOURCES}
    DEPS tw_test_support ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Each test program runs, and is listed, through tw-hermetic: as root it sees
  # none of the machine's quarantine directories and leaves none behind.
  set_target_properties(${A_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${TW_HERMETIC}")
  add_dependencies(${A_NAME} tw-hermetic)
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${A_PROPERTIES})
endfunction()

function(tw_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  _tw_executable(${A_NAME} SOURCES ${A_SOURCES} DEPS ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

function(tw_program)
  cmake_parse_arguments(A "" "NAME;OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  _tw_executable(${A_NAME} SOURCES ${A_SOURCES} DEPS ${A_DEPS})
  if(A_OUTPUT_NAME)
    set_target_properties(${A_NAME} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  # Programs land at the top of the build tree (build/vorlo-tarnwick, build/stand-in peers).
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

function(tw_fuzz)
  cmake_parse_arguments(A "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  _tw_sources(corpus ${A_CORPUS})
  _tw_executable(${A_NAME} SOURCES ${A_SOURCES} DEPS ${A_DEPS})
  if(TW_FUZZ)
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    if(NOT TARGET tw_fuzzers)
      add_custom_target(tw_fuzzers)
    endif()
    add_dependencies(tw_fuzzers ${A_NAME})
  else()
    target_sources(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_test(NAME ${A_NAME}.corpus COMMAND ${A_NAME} ${corpus})
    if(TW_TSAN)
      # A target may keep the services it feeds for its process's life
      # (libFuzzer has no teardown), so their threads still run at exit.
      set_tests_properties(${A_NAME}.corpus PROPERTIES ENVIRONMENT "TSAN_OPTIONS=report_thread_leaks=0")
    endif()
  endif()
endfunction()

# Includes every *.cmake fragment of a folder, in name order.
macro(tw_include_fragments dir)
  file(GLOB _tw_frags CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cmake)
  list(SORT _tw_frags)
  foreach(_f ${_tw_frags})
    include(${_f})
  endforeach()
endmacro()

# tw_dependency(NAME n TARGET imported [STATIC archive...] [STATIC_NEEDS items...])
#   The outside library `imported` under our own name `n`, which every fragment
#   links instead of the package's target. A program that sets the target
#   property TW_STATIC_LINK (tw_static_program) gets the static archives
#   instead (lib<archive>.a, with what they need in STATIC_NEEDS), so its start
#   binds no symbol of that library; the choice is resolved at the head of the
#   link. Without every archive, or in a sanitizer build, the program gets the
#   shared library like every other.
function(tw_dependency)
  cmake_parse_arguments(A "" "NAME;TARGET" "STATIC;STATIC_NEEDS" ${ARGN})
  add_library(${A_NAME} INTERFACE)
  set(archives)
  foreach(lib ${A_STATIC})
    find_library(TW_STATIC_${lib} NAMES lib${lib}.a)
    if(NOT TW_STATIC_${lib} OR TW_SANITIZE OR TW_TSAN OR TW_FUZZ)
      target_link_libraries(${A_NAME} INTERFACE ${A_TARGET})
      return()
    endif()
    list(APPEND archives ${TW_STATIC_${lib}})
  endforeach()
  set(static "$<BOOL:$<TARGET_PROPERTY:TW_STATIC_LINK>>")
  target_link_libraries(${A_NAME} INTERFACE
    "$<$<NOT:${static}>:${A_TARGET}>" "$<${static}:${archives};${A_STATIC_NEEDS}>")
  # The headers stay those of the package's target either way.
  target_include_directories(${A_NAME} INTERFACE $<TARGET_PROPERTY:${A_TARGET},INTERFACE_INCLUDE_DIRECTORIES>)
endfunction()

# tw_static_program(target): a program that often runs for milliseconds (a
# command a script calls in a loop) links its message classes, protobuf and
# every outside library but the C library statically, and is no PIE, so a
# start relocates almost nothing.
# Sanitizer builds link it like every other program: their libraries of our own
# are shared and carry the message classes already.
function(tw_static_program name)
  if(NOT (TW_SANITIZE OR TW_TSAN OR TW_FUZZ))
    set_target_properties(${name} PROPERTIES TW_STATIC_LINK ON)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_options(${name} PRIVATE -no-pie -static-libstdc++ -static-libgcc)
  endif()
endfunction()
