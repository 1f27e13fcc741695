# Test programs, test tools and the CTest wiring for both families.

if(WIN32)
  # Debian ships GoogleTest as source; build it with the cross compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

add_library(quarry_test_support STATIC
  tests/support/test_support.cc
  tests/support/zip_builder.cc
  tests/support/http_client.cc
  tests/support/helper_process.cc
  tests/support/small_tmpfs.cc
  tests/support/terminate_process.cc
  tests/support/planted_link.cc
  tests/support/minisign_signer.cc
)
target_include_directories(quarry_test_support PUBLIC tests)
target_link_libraries(quarry_test_support PUBLIC quarry_core GTest::gtest_main)

# Test tools: a child program whose behaviour the tests choose, and on
# Windows the stand-ins for the system's taskkill and tasklist.
add_executable(quarry-test-child tools/test_child.cc)
target_link_libraries(quarry-test-child PRIVATE quarry_core)
add_executable(quarry-sing-box-standin tools/sing_box_standin.cc)
target_link_libraries(quarry-sing-box-standin PRIVATE quarry_core)
if(WIN32)
  target_link_options(quarry-test-child PRIVATE -municode)
  target_link_options(quarry-sing-box-standin PRIVATE -municode)
  add_executable(taskkill-standin tools/taskkill_standin.cc)
  add_executable(tasklist-standin tools/tasklist_standin.cc)
  foreach(tool taskkill-standin tasklist-standin)
    target_link_options(${tool} PRIVATE -municode)
  endforeach()
  # A DLL to plant beside the exe (planted/mswsock.dll): it marks its loading.
  add_library(planted-mswsock SHARED tools/planted_dll.cc)
  target_link_libraries(planted-mswsock PRIVATE ws2_32)
  set_target_properties(planted-mswsock PROPERTIES OUTPUT_NAME mswsock PREFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/planted)
endif()

# Signed updates: three throwaway minisign key pairs (no password) made at
# configure time: "first" and "second" are built into
# quarry-helper-signed, the program the signed-update tests run;
# "stranger" is in no build.
find_program(QUARRY_MINISIGN minisign REQUIRED)
set(QUARRY_TEST_KEYS_DIR ${CMAKE_BINARY_DIR}/test-keys)
set(quarry_test_keys "")
foreach(name first second stranger)
  if(NOT EXISTS ${QUARRY_TEST_KEYS_DIR}/${name}.pub)
    file(MAKE_DIRECTORY ${QUARRY_TEST_KEYS_DIR})
    execute_process(COMMAND ${QUARRY_MINISIGN} -G -W -f -p ${QUARRY_TEST_KEYS_DIR}/${name}.pub
                            -s ${QUARRY_TEST_KEYS_DIR}/${name}.key
                    RESULT_VARIABLE made OUTPUT_QUIET ERROR_VARIABLE why)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test key ${name}: ${why}")
    endif()
  endif()
  file(STRINGS ${QUARRY_TEST_KEYS_DIR}/${name}.pub lines)
  list(GET lines 1 key)
  if(NOT name STREQUAL "stranger")
    list(APPEND quarry_test_keys ${key})
  endif()
endforeach()
# Its earliest signing time: the tests' archives are signed after it, and one
# is signed before it.
set(QUARRY_TEST_SIGNED_NOT_BEFORE 1650000000)
quarry_add_program(quarry-helper-signed "${quarry_test_keys}" ${QUARRY_TEST_SIGNED_NOT_BEFORE})

set(QUARRY_TESTS
  src/common/text_test.cc
  src/common/path_test.cc
  src/common/windows_command_line_test.cc
  src/platform/platform_test.cc
  src/platform/windows_rules_test.cc
  src/platform/flush_rules_test.cc
  src/platform/posix_rules_test.cc
  src/zip/zip_reader_test.cc
  src/updater/update_options_test.cc
  src/updater/update_signature_test.cc
  src/updater/archive_copy_test.cc
  src/updater/signed_timestamp_test.cc
  src/updater/entry_name_test.cc
  src/updater/stage_archive_test.cc
  src/updater/install_test.cc
  src/updater/untrusted_paths_test.cc
  src/updater/install_record_test.cc
  src/updater/wait_for_client_test.cc
  src/supervisor/startup_log_buffer_test.cc
  src/supervisor/output_lines_test.cc
  src/supervisor/supervisor_test.cc
  src/records/helper_records_test.cc
  src/helper/launch_settings_test.cc
  src/control/handle_request_test.cc
  src/helper/service_test.cc
  tests/e2e/entry_test.cc
  tests/e2e/update_test.cc
  tests/e2e/elevated_update_test.cc
  tests/e2e/signed_update_test.cc
  tests/e2e/zip_corpus_test.cc
  tests/e2e/helper_test.cc
  tests/e2e/json_corpus_test.cc
  tests/e2e/endpoint_abuse_test.cc
  tests/e2e/soak_test.cc
  tests/e2e/lone_exe_test.cc
  tests/e2e/planted_link_test.cc
)

# The ThreadSanitizer build runs only the suites of the concurrent parts
# (the filter of the linux-tsan test preset: keep the two in step), so it
# compiles only the test files that define one of them.
if(QUARRY_TSAN)
  set(QUARRY_TSAN_SUITES "Supervisor|StartupLog|Platform|Watchdog|Service|HelperTest|HandleRequest|EndpointAbuse|StageArchive|ArchiveCopy")
  set(quarry_tsan_tests "")
  foreach(file ${QUARRY_TESTS})
    file(STRINGS ${file} suites REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\((${QUARRY_TSAN_SUITES})")
    if(suites)
      list(APPEND quarry_tsan_tests ${file})
    endif()
  endforeach()
  # A suite added to a file left out brings the file in.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUARRY_TESTS})
  set(QUARRY_TESTS ${quarry_tsan_tests})
endif()
add_executable(quarry_tests ${QUARRY_TESTS})
target_link_libraries(quarry_tests PRIVATE quarry_test_support)
if(WIN32)
  target_sources(quarry_tests PRIVATE tests/support/windows_test_main.cc)
endif()
set(QUARRY_CORPUS_DIR ${CMAKE_SOURCE_DIR}/tests/corpora)  # public test data, kept in the tree
if(WIN32)
  set(QUARRY_CORPUS_DIR "Z:${QUARRY_CORPUS_DIR}")  # Wine's drive for the Unix root
endif()
set(quarry_keys_for_tests ${QUARRY_TEST_KEYS_DIR})
set(quarry_minisign_for_tests ${QUARRY_MINISIGN})
if(WIN32)
  set(quarry_keys_for_tests "Z:${QUARRY_TEST_KEYS_DIR}")
  set(quarry_minisign_for_tests "")  # a Linux program: the Windows tests sign in-process only
endif()
target_compile_definitions(quarry_tests PRIVATE QUARRY_CORPUS_DIR="${QUARRY_CORPUS_DIR}")
target_compile_definitions(quarry_test_support PUBLIC QUARRY_TEST_KEYS_DIR="${quarry_keys_for_tests}"
                           QUARRY_TEST_SIGNED_NOT_BEFORE=${QUARRY_TEST_SIGNED_NOT_BEFORE}
                           QUARRY_MINISIGN="${quarry_minisign_for_tests}")
add_dependencies(quarry_tests quarry-helper quarry-helper-signed quarry-test-child quarry-sing-box-standin)

if(WIN32)
  add_dependencies(quarry_tests taskkill-standin tasklist-standin planted-mswsock)
  # A throw-away Wine prefix inside the build directory, with our stand-ins
  # in its system directory; every Windows test runs in it.
  set(QUARRY_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  add_test(NAME wine_prefix
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-prefix.sh ${QUARRY_WINEPREFIX}
            $<TARGET_FILE:taskkill-standin> $<TARGET_FILE:tasklist-standin>)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine)
  add_test(NAME wine_server_end COMMAND sh -c "/usr/lib/wine/wineserver -k; /usr/lib/wine/wineserver -w")
  set_tests_properties(wine_server_end PROPERTIES FIXTURES_CLEANUP wine
                       ENVIRONMENT "WINEPREFIX=${QUARRY_WINEPREFIX}")
  # The suite runs as one Wine process per shard, two shards side by side.
  foreach(shard 0 1)
    add_test(NAME quarry_tests_shard${shard} COMMAND quarry_tests)
    set_tests_properties(quarry_tests_shard${shard} PROPERTIES
      FIXTURES_REQUIRED wine TIMEOUT 420
      ENVIRONMENT "WINEPREFIX=${QUARRY_WINEPREFIX};WINEDEBUG=-all;GTEST_TOTAL_SHARDS=2;GTEST_SHARD_INDEX=${shard}")
  endforeach()
else()
  gtest_discover_tests(quarry_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-SoakTest.*" PROPERTIES TIMEOUT 120)
  # The soak test's 300 start/stop cycles each wait out the start's settling
  # time: about two minutes. It runs once, in the AddressSanitizer build,
  # where a leak or a use after free also shows.
  if(QUARRY_SANITIZE)
    add_test(NAME SoakTest COMMAND quarry_tests --gtest_filter=SoakTest.*)
    # Started first (the highest cost), so the short tests fill the other
    # slot around it rather than leave it idle at the end.
    set_tests_properties(SoakTest PROPERTIES TIMEOUT 600 COST 120)
  endif()
endif()

# The shipped binary as the systems it runs on see it: its PE headers
# (imports, load config, ASLR/NX, section rights) or its ELF hardening.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(WIN32)
  add_test(NAME BinaryCheck.pe
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/binary/check_pe.py $<TARGET_FILE:quarry-helper>)
elseif(NOT QUARRY_INSTRUMENTED)
  add_test(NAME BinaryCheck.elf
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/binary/check_elf.py $<TARGET_FILE:quarry-helper>)
endif()

# The control API against its document: a live helper's every answer
# validates against docs/control-api.openapi.yaml (Debian's python3-jsonschema,
# hence Debian's Python); and the document lints clean (Redocly CLI, which
# scripts/install-deps.sh puts into build/tools).
if(NOT WIN32)
  add_test(NAME ContractTest.ControlApi
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/contract/contract_test.py
                   $<TARGET_FILE:quarry-helper> $<TARGET_FILE:quarry-sing-box-standin> ${CMAKE_SOURCE_DIR})
  set_tests_properties(ContractTest.ControlApi PROPERTIES TIMEOUT 120)
endif()
if(NOT WIN32 AND NOT QUARRY_INSTRUMENTED)
  add_test(NAME ContractTest.DocumentLints
           COMMAND ${CMAKE_SOURCE_DIR}/build/tools/node_modules/.bin/redocly lint docs/control-api.openapi.yaml
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # No usage report, no update check: nothing leaves the machine.
  set_tests_properties(ContractTest.DocumentLints PROPERTIES
    ENVIRONMENT "REDOCLY_TELEMETRY=off;REDOCLY_SUPPRESS_UPDATE_NOTICE=true;DO_NOT_TRACK=1")
endif()

# The fault sweep: every failure point of an update and of a helper session
# failed in turn at the system-call boundary (libfiu's POSIX preload library
# and our controller), with the invariants checked after each run. Release
# build only: with libfiu's preload libraries the sanitizer builds crash
# before main.
if(NOT WIN32 AND NOT QUARRY_INSTRUMENTED)
  find_library(QUARRY_FIU_LIBRARY fiu)
  if(QUARRY_FIU_LIBRARY AND EXISTS /usr/lib/fiu/fiu_posix_preload.so)
    add_library(quarry-fault-controller MODULE tests/fault/fault_controller.cc)
    target_link_libraries(quarry-fault-controller PRIVATE ${QUARRY_FIU_LIBRARY} ${CMAKE_DL_LIBS})
    # In three parts side by side: the update, and the helper session's
    # directory calls apart from its other calls (the two take about as long).
    set(QUARRY_SWEEP_PARTS "update\;update\;open,read,write,rename,mkdir,unlink,dir,process,socket"
                           "update-kill\;kill\;file"
                           "helper-dir\;helper\;dir"
                           "helper-other\;helper\;open,read,write,rename,mkdir,unlink,process,socket")
    foreach(part ${QUARRY_SWEEP_PARTS})
      list(GET part 0 name)
      list(GET part 1 scenario)
      list(GET part 2 families)
      add_test(NAME FaultSweep.${name}
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/fault/sweep.py ${CMAKE_BINARY_DIR}
                       $<TARGET_FILE:quarry-fault-controller> --scenario ${scenario} --families ${families}
                       --report ${CMAKE_BINARY_DIR}/fault-sweep-${name}.md)
      # The longest tests of the suite: started first (as the soak test).
      set_tests_properties(FaultSweep.${name} PROPERTIES TIMEOUT 900 COST 100)
    endforeach()
  endif()
endif()

# The power-cut sweep: an update, and a recovery, cut at each of their
# operations on a crash-simulating FUSE file system of our own
# (tests/crash/crashfs.cc), then the next update run on what is left. Built
# where libfuse3 is; the test skips itself (77) where FUSE cannot mount.
if(NOT WIN32 AND NOT QUARRY_INSTRUMENTED)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(QUARRY_FUSE3 QUIET IMPORTED_TARGET fuse3)
  endif()
  if(QUARRY_FUSE3_FOUND)
    add_executable(quarry-crashfs tests/crash/crashfs.cc)
    target_link_libraries(quarry-crashfs PRIVATE PkgConfig::QUARRY_FUSE3)
    foreach(scenario update recovery)
      add_test(NAME CrashSweep.${scenario}
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/crash/crash_sweep.py $<TARGET_FILE:quarry-helper>
                       $<TARGET_FILE:quarry-crashfs> --scenario ${scenario}
                       --report ${CMAKE_BINARY_DIR}/crash-sweep-${scenario}.md)
      set_tests_properties(CrashSweep.${scenario} PROPERTIES TIMEOUT 600 COST 60 SKIP_RETURN_CODE 77)
    endforeach()
  endif()
endif()

# Fuzz targets: each also replays its seeds (and the public corpora that fit
# it) as a plain test in every Linux build. The libFuzzer builds themselves
# come from the linux-fuzz preset (QUARRY_FUZZ).
if(NOT WIN32)
  set(QUARRY_FUZZERS record_reader text_rules command_line zip_reader http_request minisign)
  set(QUARRY_FUZZ_EXTRA_record_reader ${QUARRY_CORPUS_DIR}/json)
  set(QUARRY_FUZZ_EXTRA_zip_reader ${QUARRY_CORPUS_DIR}/zip)
  foreach(name ${QUARRY_FUZZERS})
    # The target is compiled once; the corpus runner and the libFuzzer
    # program link the same object.
    add_library(${name}_fuzz_target OBJECT fuzz/${name}_fuzzer.cc)
    target_link_libraries(${name}_fuzz_target PUBLIC quarry_core)
    target_include_directories(${name}_fuzz_target PRIVATE fuzz)
    add_executable(${name}_corpus fuzz/run_corpus_main.cc)
    target_link_libraries(${name}_corpus PRIVATE ${name}_fuzz_target)
    add_test(NAME FuzzCorpus.${name}
             COMMAND ${name}_corpus ${CMAKE_SOURCE_DIR}/fuzz/seeds/${name} ${QUARRY_FUZZ_EXTRA_${name}})
    if(QUARRY_FUZZ)
      add_executable(${name}_fuzzer)
      target_link_libraries(${name}_fuzzer PRIVATE ${name}_fuzz_target)
      target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    endif()
  endforeach()
endif()
