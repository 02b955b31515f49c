# Small helpers shared by the test programs (temp dirs, child processes, descriptor counts,
# private mounts, controlled accounts).
add_library(tw_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/support/test_util.cpp
            ${CMAKE_CURRENT_LIST_DIR}/support/private_mount.cpp ${CMAKE_CURRENT_LIST_DIR}/support/accounts.cpp)
target_compile_options(tw_test_support PRIVATE ${TW_WARNINGS})
target_include_directories(tw_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_test_support PUBLIC Threads::Threads)
tw_test(NAME test_util_test SOURCES support/test_util_test.cpp)
