# Included by the main build's tests: each fuzz target, linked to a small
# driver instead of libFuzzer, replays its corpus as an ordinary test in every
# flavour (release, ASan+UBSan, TSan). fuzz/CMakeLists.txt builds the real
# fuzzers with clang.
set(vz_fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
foreach(target packet_reader xml_load split_fields)
  add_executable(fuzz_replay_${target} ${vz_fuzz_dir}/${target}_fuzzer.cpp
                 ${vz_fuzz_dir}/replay_main.cpp)
  target_link_libraries(fuzz_replay_${target} PRIVATE vuzozor_core)
  add_test(NAME fuzz_corpus.${target}
           COMMAND fuzz_replay_${target} ${vz_fuzz_dir}/corpus/${target})
endforeach()
# The MQTT bridge's targets, where the bridge is built.
if(TARGET mqtt_bridge_logic)
  foreach(target bridge_config bridge_command)
    add_executable(fuzz_replay_${target} ${vz_fuzz_dir}/${target}_fuzzer.cpp
                   ${vz_fuzz_dir}/replay_main.cpp)
    target_include_directories(fuzz_replay_${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(fuzz_replay_${target} PRIVATE mqtt_bridge_logic)
    add_test(NAME fuzz_corpus.${target}
             COMMAND fuzz_replay_${target} ${vz_fuzz_dir}/corpus/${target})
  endforeach()
endif()
