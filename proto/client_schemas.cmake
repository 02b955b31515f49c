# Client, vmon, nimbusd and gridd protocol schemas: their .proto files are
# compiled into tw_proto by proto/CMakeLists.txt; this fragment holds the tests
# of what the generated classes do with peers' frames.
tw_test(NAME client_schemas_test
  SOURCES
    client_envelope_parse_test.cpp
    client_options_test.cpp
    client_wire_encoding_test.cpp
    gridd_post_test.cpp)
