# korvu-ssh-helper, the Linux program that korvu-clone carries, and korvu_embedded_helper, the generated
# library that holds its exact bytes and their SHA-256 for korvu-clone.
#
# The helper is linked -static and stripped from its own compilation of the folders it uses (fmt
# header-only, the static zstd, lz4, zlib and libcrypto archives), so it runs on any x86_64 Linux. Sanitizer
# builds compile this one program optimised and without sanitizers: a sanitizer runtime cannot link -static,
# and the carried file must stay under the 32 MiB upload bound so that the tests run the real helper.

#
# The Windows build compiles no Linux program: it carries the helper that a Linux Release build made
# (KORVU_HELPER_BINARY, the static and stripped korvu-ssh-helper).

set(KORVU_HELPER_STATIC OFF)
if(NOT KORVU_FUZZ)
  set(KORVU_HELPER_STATIC ON)
endif()

if(WIN32)
  set(KORVU_HELPER_BINARY "" CACHE FILEPATH "korvu-ssh-helper of a Linux Release build, carried by the Windows program")
  if(NOT EXISTS "${KORVU_HELPER_BINARY}")
    message(FATAL_ERROR "the Windows build carries the Linux helper: set KORVU_HELPER_BINARY to a korvu-ssh-helper "
                        "built by a Linux Release build (scripts/windows-check.sh does)")
  endif()
  set(korvu_helper_file ${KORVU_HELPER_BINARY})
  set(korvu_helper_depends ${KORVU_HELPER_BINARY})
elseif(KORVU_HELPER_STATIC)
  file(GLOB helper_srcs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/core/*.cpp
    ${PROJECT_SOURCE_DIR}/src/protocol/*.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/file*.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/posix/process.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/posix/thread_name.cpp
    ${PROJECT_SOURCE_DIR}/src/linux/*.cpp
    ${PROJECT_SOURCE_DIR}/src/helper/*.cpp)
  foreach(lib zstd lz4 z crypto)
    find_library(KORVU_STATIC_${lib} NAMES lib${lib}.a REQUIRED)
  endforeach()
  get_target_property(fmt_includes fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
  add_executable(korvu-ssh-helper src/bin/korvu_ssh_helper_main.cpp ${helper_srcs})
  target_include_directories(korvu-ssh-helper PRIVATE ${PROJECT_SOURCE_DIR}/src ${fmt_includes}
                             ${ZSTD_INCLUDE_DIRS} ${LZ4_INCLUDE_DIRS})
  target_compile_definitions(korvu-ssh-helper PRIVATE FMT_HEADER_ONLY=1)
  target_compile_options(korvu-ssh-helper PRIVATE -ffunction-sections -fdata-sections)
  target_link_options(korvu-ssh-helper PRIVATE -static -s -Wl,--gc-sections)
  if(KORVU_SANITIZE OR NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(korvu-ssh-helper PRIVATE -fno-sanitize=all -O2)
    target_link_options(korvu-ssh-helper PRIVATE -fno-sanitize=all)
  endif()
  target_link_libraries(korvu-ssh-helper PRIVATE ${KORVU_STATIC_zstd} ${KORVU_STATIC_lz4} ${KORVU_STATIC_crypto}
                        ${KORVU_STATIC_z} Threads::Threads ${CMAKE_DL_LIBS})
else()
  add_executable(korvu-ssh-helper src/bin/korvu_ssh_helper_main.cpp)
  target_link_libraries(korvu-ssh-helper PRIVATE korvu_helper)
endif()
if(NOT WIN32)
  set(korvu_helper_file $<TARGET_FILE:korvu-ssh-helper>)
  set(korvu_helper_depends korvu-ssh-helper $<TARGET_FILE:korvu-ssh-helper>)
endif()

enable_language(ASM)
set(embedded_dir ${PROJECT_BINARY_DIR}/embedded)
add_custom_command(
  OUTPUT ${embedded_dir}/korvu-ssh-helper.bin ${embedded_dir}/embedded_helper_data.S
         ${embedded_dir}/embedded_helper_sha256.inc
  COMMAND ${CMAKE_COMMAND} -DHELPER=${korvu_helper_file} -DOUT_DIR=${embedded_dir} -DCOFF=${WIN32}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_helper.cmake
  DEPENDS ${korvu_helper_depends} ${PROJECT_SOURCE_DIR}/cmake/embed_helper.cmake
  COMMENT "Embedding korvu-ssh-helper")
add_library(korvu_embedded_helper STATIC ${PROJECT_SOURCE_DIR}/src/embedded/embedded_helper.cpp
            ${embedded_dir}/embedded_helper_data.S)
set_source_files_properties(${embedded_dir}/embedded_helper_data.S PROPERTIES
  OBJECT_DEPENDS ${embedded_dir}/korvu-ssh-helper.bin)
target_include_directories(korvu_embedded_helper PUBLIC ${PROJECT_SOURCE_DIR}/src PRIVATE ${embedded_dir})
set(KORVU_MODULES ${KORVU_MODULES} korvu_embedded_helper CACHE INTERNAL "")
