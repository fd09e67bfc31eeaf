# Included by the main build's tests: each fuzz target, linked to a small
# driver instead of libFuzzer, replays its corpus as an ordinary test in every
# flavour (release, ASan+UBSan, TSan). fuzz/CMakeLists.txt builds the real
# fuzzers with clang.
set(vz_fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
# Each sees and links the one folder it fuzzes.
set(vz_fuzzed_packet_reader ipc)
set(vz_fuzzed_xml_load xml)
set(vz_fuzzed_split_fields ipc)
foreach(target packet_reader xml_load split_fields)
  add_executable(fuzz_replay_${target} ${vz_fuzz_dir}/${target}_fuzzer.cpp
                 ${vz_fuzz_dir}/replay_main.cpp)
  target_link_libraries(fuzz_replay_${target} PRIVATE vz_${vz_fuzzed_${target}})
  add_test(NAME fuzz_corpus.${target}
           COMMAND fuzz_replay_${target} ${vz_fuzz_dir}/corpus/${target})
endforeach()
# The MQTT bridge's targets, where the bridge is built.
if(TARGET mqtt_bridge_logic)
  foreach(target bridge_config bridge_command)
    add_executable(fuzz_replay_${target} ${vz_fuzz_dir}/${target}_fuzzer.cpp
                   ${vz_fuzz_dir}/replay_main.cpp)
    vz_add_view(fuzz_replay_${target})
    target_link_libraries(fuzz_replay_${target} PRIVATE mqtt_bridge_logic)
    add_test(NAME fuzz_corpus.${target}
             COMMAND fuzz_replay_${target} ${vz_fuzz_dir}/corpus/${target})
  endforeach()
endif()


# The event entry's target replays its corpus against the test kit, which
# hosts its two plugins (one source, two files).
foreach(plugin a b)
  vuzozor_add_plugin(fuzz_event_entry_plugin_${plugin}
                     ${vz_fuzz_dir}/event_entry_plugin.cpp)
endforeach()
add_executable(fuzz_replay_event_entry ${vz_fuzz_dir}/event_entry_fuzzer.cpp
               ${vz_fuzz_dir}/replay_main.cpp)
target_link_libraries(fuzz_replay_event_entry PRIVATE vuzozor::testkit
                      Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(fuzz_replay_event_entry PRIVATE
  VZ_FUZZ_PLUGIN_A="$<TARGET_FILE:fuzz_event_entry_plugin_a>"
  VZ_FUZZ_PLUGIN_B="$<TARGET_FILE:fuzz_event_entry_plugin_b>")
add_dependencies(fuzz_replay_event_entry fuzz_event_entry_plugin_a
                 fuzz_event_entry_plugin_b)
add_test(NAME fuzz_corpus.event_entry
         COMMAND fuzz_replay_event_entry ${vz_fuzz_dir}/corpus/event_entry)
