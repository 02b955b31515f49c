# Scan-engine protocol and the remote-engine messages it nests: wire-level tests.
tw_test(NAME se_schemas_test SOURCES se_client_ipc_test.cpp se_remote_engine_test.cpp)
