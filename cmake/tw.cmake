# Helpers shared by every fragment.
#
#   tw_library(NAME n SOURCES a.cpp ... [DEPS targets...])   static library of our own code
#   tw_test(NAME n SOURCES a_test.cpp ... [DEPS targets...]) GoogleTest executable, registered with CTest
#   tw_bench(NAME n SOURCES a_bench.cpp ... [DEPS targets...]) Google Benchmark executable (not a test)
#   tw_program(NAME n SOURCES ... [DEPS ...] [OUTPUT_NAME x])  a program (daemon, stand-in peers, tools)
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

function(tw_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  _tw_sources(srcs ${A_SOURCES})
  add_library(${A_NAME} STATIC ${srcs})
  target_compile_options(${A_NAME} PRIVATE ${TW_WARNINGS})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC tw_proto ${A_DEPS})
endfunction()

function(tw_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  _tw_sources(srcs ${A_SOURCES})
  add_executable(${A_NAME} ${srcs})
  target_compile_options(${A_NAME} PRIVATE ${TW_WARNINGS})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE tw_proto tw_test_support ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

function(tw_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  _tw_sources(srcs ${A_SOURCES})
  add_executable(${A_NAME} ${srcs})
  target_compile_options(${A_NAME} PRIVATE ${TW_WARNINGS})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE tw_proto ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

function(tw_program)
  cmake_parse_arguments(A "" "NAME;OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  _tw_sources(srcs ${A_SOURCES})
  add_executable(${A_NAME} ${srcs})
  target_compile_options(${A_NAME} PRIVATE ${TW_WARNINGS})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE tw_proto ${A_DEPS})
  if(A_OUTPUT_NAME)
    set_target_properties(${A_NAME} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  # Programs land at the top of the build tree (build/vorlo-tarnwick, build/stand-in peers).
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

# Includes every *.cmake fragment of a folder, in name order.
macro(tw_include_fragments dir)
  file(GLOB _tw_frags CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cmake)
  list(SORT _tw_frags)
  foreach(_f ${_tw_frags})
    include(${_f})
  endforeach()
endmacro()
