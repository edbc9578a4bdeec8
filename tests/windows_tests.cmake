# The Windows build's tests: the portable ones (they need no POSIX call, no root and no Linux tool), run
# under wine through CMAKE_CROSSCOMPILING_EMULATOR. Included from tests/CMakeLists.txt.
set(portable_folders core image engine browser disk platform)
# Support sources and test files that reach POSIX or Linux tools stay out of this build.
set(posix_support browser_support.cpp console_child.cpp console_fixtures.cpp console_pty.cpp console_run.cpp
  console_golden.cpp console_hosts.cpp disk_fixtures.cpp diskeng_fixtures.cpp sim_fixtures.cpp sim_storage.cpp)
set(posix_tests partition_tools_test.cpp path_rules_test.cpp publication_test.cpp file_test.cpp fixture_test.cpp
  adapters_test.cpp disk_engine_loop_test.cpp disk_engine_sim_test.cpp disk_engine_units_test.cpp
  gpt_relocation_test.cpp gpt_test.cpp partition_mbr_test.cpp partition_table_artifact_test.cpp)

file(GLOB support_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
foreach(name IN LISTS posix_support)
  list(FILTER support_srcs EXCLUDE REGEX "/support/${name}$")
endforeach()
add_library(korvu_test_support STATIC ${support_srcs})
target_include_directories(korvu_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(korvu_test_support PUBLIC ${KORVU_MODULES} GTest::gtest GTest::gmock)
target_compile_definitions(korvu_test_support PUBLIC
  KORVU_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KORVU_BINARY_DIR="${PROJECT_BINARY_DIR}")

foreach(folder IN LISTS portable_folders)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  foreach(name IN LISTS posix_tests)
    list(FILTER srcs EXCLUDE REGEX "/${name}$")
  endforeach()
  if(NOT srcs)
    continue()
  endif()
  add_executable(${folder}_tests ${srcs})
  # GCC 12 at -O3 reports impossible copy sizes inside libstdc++ for some fixtures' strings.
  target_compile_options(${folder}_tests PRIVATE -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds -Wno-restrict)
  target_link_libraries(${folder}_tests PRIVATE korvu_test_support GTest::gtest_main)
  gtest_discover_tests(${folder}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
endforeach()
