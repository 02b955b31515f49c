# Real client scan tasks in process against the stand-in engine and nimbusd
# (started as programs), printing every scan information record as JSON.
tw_program(NAME tw-scan-demo OUTPUT_NAME tw-scan-demo
  SOURCES support/scan_demo.cpp
  DEPS tw_scan tw_hubd_peer tw_test_support)
add_dependencies(tw-scan-demo tw-standin-se tw-standin-nimbusd)
