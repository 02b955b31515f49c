# tw-flow-demo: one flow driven in process from standard input, against a
# running stand-in engine (and stand-in nimbusd), for trying flows by hand.
tw_program(NAME tw-flow-demo OUTPUT_NAME tw-flow-demo
  SOURCES support/flow_demo.cpp
  DEPS tw_scan tw_hubd_peer tw_test_support)

tw_test(NAME tw_flow_demo_test SOURCES support/flow_demo_test.cpp DEPS tw_stand_in_se)
target_compile_definitions(tw_flow_demo_test PRIVATE TW_FLOW_DEMO_PATH="$<TARGET_FILE:tw-flow-demo>")
add_dependencies(tw_flow_demo_test tw-flow-demo)
