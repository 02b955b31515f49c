# The README's first command runs tools/demo-road.sh after setting up and
# building; the same road runs here on the built tree, so the demo cannot rot.
foreach(variant IN ITEMS "" "--cloud")
  if(variant STREQUAL "")
    set(name demo_road)
  else()
    set(name demo_road_cloud)
  endif()
  add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/tools/demo-road.sh ${variant} ${PROJECT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 180)
endforeach()
