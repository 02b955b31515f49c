# Fuzz targets of the parsers of outside bytes, each with its seed corpus under
# tests/fuzz/corpus/<target>. `tools/run-tests.sh --fuzz SECONDS` runs them
# under libFuzzer; the ordinary builds replay each corpus once as a test.
tw_fuzz(NAME tw_frames_fuzz SOURCES fuzz/frames_fuzz.cpp DEPS cf_ipc
  CORPUS fuzz/corpus/frames)
tw_fuzz(NAME tw_wire_budget_fuzz SOURCES fuzz/wire_budget_fuzz.cpp DEPS cf_ipc
  CORPUS fuzz/corpus/wire_budget)
tw_fuzz(NAME tw_hubd_dispatch_fuzz SOURCES fuzz/hubd_dispatch_fuzz.cpp DEPS tw_core
  CORPUS fuzz/corpus/hubd_dispatch)
tw_fuzz(NAME tw_config_apply_fuzz SOURCES fuzz/config_apply_fuzz.cpp DEPS tw_core
  CORPUS fuzz/corpus/config_apply)
tw_fuzz(NAME tw_se_connector_fuzz SOURCES fuzz/se_connector_fuzz.cpp DEPS tw_scan
  CORPUS fuzz/corpus/se_connector)
tw_fuzz(NAME tw_path_filter_fuzz SOURCES fuzz/path_filter_fuzz.cpp DEPS tw_scan
  CORPUS fuzz/corpus/path_filter)
tw_fuzz(NAME tw_nimbusd_tie_fuzz SOURCES fuzz/nimbusd_tie_fuzz.cpp DEPS tw_scan
  CORPUS fuzz/corpus/nimbusd_tie)
tw_fuzz(NAME tw_gridd_file_fuzz SOURCES fuzz/gridd_file_fuzz.cpp DEPS tw_scan
  CORPUS fuzz/corpus/gridd_file)
tw_fuzz(NAME tw_entry_name_fuzz SOURCES fuzz/entry_name_fuzz.cpp DEPS tw_quarantine
  CORPUS fuzz/corpus/entry_name)
tw_fuzz(NAME tw_threat_rows_fuzz SOURCES fuzz/threat_rows_fuzz.cpp DEPS tw_threats
  CORPUS fuzz/corpus/threat_rows)
tw_fuzz(NAME tw_quarantine_rows_fuzz SOURCES fuzz/quarantine_rows_fuzz.cpp DEPS tw_quarantine
  CORPUS fuzz/corpus/quarantine_rows)
tw_fuzz(NAME tw_quarantine_entry_fuzz SOURCES fuzz/quarantine_entry_fuzz.cpp DEPS tw_quarantine
  CORPUS fuzz/corpus/quarantine_entry)
tw_fuzz(NAME tw_cli_answers_fuzz SOURCES fuzz/cli_answers_fuzz.cpp DEPS tw_cli_lib
  CORPUS fuzz/corpus/cli_answers)
tw_fuzz(NAME tw_client_session_fuzz SOURCES fuzz/client_session_fuzz.cpp
  DEPS tw_session tw_stand_in_se tw_hubd_peer CORPUS fuzz/corpus/client_session)

# Writes the seeds: tw-fuzz-seeds tests/fuzz/corpus
tw_program(NAME tw-fuzz-seeds OUTPUT_NAME tw-fuzz-seeds SOURCES fuzz/make_seeds.cpp)
tw_fuzz(NAME tw_vmon_tie_fuzz SOURCES fuzz/vmon_tie_fuzz.cpp DEPS tw_session tw_hubd_peer tw_test_support
  CORPUS fuzz/corpus/vmon_tie)
