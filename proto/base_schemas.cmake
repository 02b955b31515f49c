# Tests of the shared suite schemas: enum texts and options through descriptors,
# required-field rules, defaults and golden bytes, component extensions.
tw_test(NAME proto_base_enum_lex_test SOURCES enum_lex_test.cpp)
tw_test(NAME proto_base_required_fields_test SOURCES required_fields_test.cpp)
tw_test(NAME proto_base_defaults_test SOURCES defaults_test.cpp)
tw_test(NAME proto_base_extensions_test SOURCES extensions_test.cpp)
# Its own binary: it must not reference the files that declare the extensions.
tw_test(NAME proto_base_extension_registration_test SOURCES extension_registration_test.cpp)
