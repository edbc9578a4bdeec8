# The Windows build's tests: the portable ones (they need no POSIX call, no root and no Linux tool), run
# under wine through CMAKE_CROSSCOMPILING_EMULATOR. Included from tests/CMakeLists.txt.
set(portable_folders core image engine browser disk platform ssh transfer embedded)
# The portable part of tests/support, by name (the rest reaches POSIX, Linux tools or the simulated host), and
# the test files of the portable folders that need what wine does not give, each for its reason. Single tests
# with such a need are listed by name in tests/wine/posix_only_tests.txt.
set(portable_support temp_dir.cpp image_fixtures.cpp engine_fixtures.cpp disk_fixtures.cpp empty.cpp)
set(posix_tests
  # sfdisk, sgdisk and loop devices judge and hold the disks
  partition_tools_test.cpp disk_engine_loop_test.cpp
  # the simulated Windows host (POSIX-backed: loop devices, AF_UNIX events)
  disk_engine_sim_test.cpp
  # links, FIFOs and crashes in forked children
  file_posix_test.cpp replacement_test.cpp
  job_store_test.cpp resumable_image_writer_test.cpp transfer_journal_test.cpp transfer_state_test.cpp
  # the simulated Windows host's disks, the standard decoders and killed job processes
  disk_job_test.cpp image_job_test.cpp job_start_test.cpp remote_job_test.cpp remote_job_crash_test.cpp
  # mkfs, mtools and mkntfs build the file-system fixtures
  fixture_test.cpp
  # the private sshd rig
  session_test.cpp stream_receive_test.cpp remote_read_test.cpp tampered_response_test.cpp remote_sudo_test.cpp
  # a namespace fixture in a killed child
  usb_namespace_cleanup_test.cpp)

set(support_srcs "")
foreach(name IN LISTS portable_support)
  list(APPEND support_srcs ${CMAKE_CURRENT_SOURCE_DIR}/support/${name})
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
  # GCC 12 at -O3 reports impossible copy sizes and uninitialised reads inside libstdc++ for some fixtures' tables.
  target_compile_options(${folder}_tests PRIVATE -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds -Wno-restrict
    -Wno-maybe-uninitialized)
  target_link_libraries(${folder}_tests PRIVATE korvu_test_support GTest::gtest_main)
  gtest_discover_tests(${folder}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
endforeach()

if(TARGET embedded_tests)
  target_compile_definitions(embedded_tests PRIVATE KORVU_HELPER_FILE="${KORVU_HELPER_BINARY}")
endif()
