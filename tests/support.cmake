# Small helpers shared by the test programs (temp dirs, child processes, descriptor counts,
# private mounts, controlled accounts).
add_library(tw_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/support/test_util.cpp
            ${CMAKE_CURRENT_LIST_DIR}/support/private_mount.cpp ${CMAKE_CURRENT_LIST_DIR}/support/accounts.cpp)
target_compile_options(tw_test_support PRIVATE ${TW_WARNINGS})
target_include_directories(tw_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_test_support PUBLIC Threads::Threads)
tw_test(NAME test_util_test SOURCES support/test_util_test.cpp)

# Runs one test program in a mount namespace of its own with a private /tmp
# and the machine's quarantine directories laid over by empty ones (as root).
add_executable(tw-hermetic ${CMAKE_CURRENT_LIST_DIR}/support/hermetic_main.cpp)
target_compile_options(tw-hermetic PRIVATE ${TW_WARNINGS})
target_include_directories(tw-hermetic PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tw-hermetic PRIVATE tw_files)
set_target_properties(tw-hermetic PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
