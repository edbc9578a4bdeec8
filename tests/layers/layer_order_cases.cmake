# Runs check_layer_order.cmake on one-include trees built under WORK_DIR, one row per rule, and fails
# unless each tree is accepted or refused as its row says.
cmake_minimum_required(VERSION 3.25)

# file including | included path | expected (ok or the refusal text)
set(cases
  "core/a.hpp|core/b.hpp|ok"
  "core/a.hpp|engine/b.hpp|core/ may not include \"engine/b.hpp\""
  "platform/a.hpp|core/b.hpp|ok"
  "platform/a.hpp|platform/sim/b.hpp|platform/ may not include \"platform/sim/b.hpp\""
  "platform/sim/a.cpp|platform/b.hpp|ok"
  "platform/sim/a.cpp|platform/win32/b.hpp|platform/sim/ may not include"
  "platform/posix/a.cpp|platform/b.hpp|ok"
  "platform/a.cpp|platform/posix/b.hpp|platform/ may not include"
  "protocol/a.hpp|platform/b.hpp|ok"
  "protocol/a.hpp|storage/b.hpp|protocol/ may not include"
  "storage/a.cpp|protocol/b.hpp|ok"
  "storage/a.cpp|image/b.hpp|storage/ may not include"
  "image/a.cpp|storage/b.hpp|ok"
  "engine/a.cpp|disk/b.hpp|engine/ may not include"
  "disk/a.cpp|engine/b.hpp|ok"
  "browser/a.cpp|disk/b.hpp|ok"
  "disk/a.cpp|browser/b.hpp|disk/ may not include"
  "ssh/a.cpp|browser/b.hpp|ok"
  "ssh/a.cpp|transfer/b.hpp|ssh/ may not include"
  "transfer/a.cpp|ssh/b.hpp|ok"
  "console/a.cpp|transfer/b.hpp|ok"
  "transfer/a.cpp|console/b.hpp|transfer/ may not include"
  "bin/main.cpp|console/b.hpp|ok"
  "ssh/a.cpp|embedded/embedded_helper.hpp|ok"
  "transfer/a.cpp|embedded/embedded_helper.hpp|transfer/ may not include"
  "console/a.cpp|embedded/embedded_helper.hpp|console/ may not include"
  "embedded/a.hpp|core/b.hpp|embedded/ may not include"
  "linux/a.cpp|core/json.hpp|ok"
  "linux/a.cpp|protocol/b.hpp|ok"
  "linux/a.cpp|platform/file.hpp|ok"
  "linux/a.cpp|platform/file_faults.hpp|ok"
  "linux/a.cpp|platform/posix/b.hpp|ok"
  "linux/a.cpp|platform/win32/b.hpp|linux/ may not include"
  "linux/a.cpp|platform/win_host.hpp|linux/ may not include \"platform/win_host.hpp\""
  "linux/a.cpp|platform/sim/sim_host.hpp|linux/ may not include"
  "linux/a.cpp|helper/b.hpp|linux/ may not include"
  "linux/a.cpp|storage/b.hpp|linux/ may not include"
  "helper/a.cpp|linux/b.hpp|ok"
  "helper/a.cpp|image/codec.hpp|ok"
  "helper/a.cpp|platform/sim/sim_host.hpp|helper/ may not include"
  "helper/a.cpp|engine/b.hpp|helper/ may not include"
  "engine/a.cpp|linux/b.hpp|engine/ may not include"
  "console/a.cpp|helper/b.hpp|console/ may not include"
  "elsewhere/a.cpp|core/b.hpp|folder \"elsewhere\" has no place in the layer order"
  "core/a.cpp|elsewhere/b.hpp|includes \"elsewhere/b.hpp\", which is in no known folder"
  "linux/a.cpp|platform/process.hpp|linux/ may not include"
  "platform/posix/a.cpp|<unistd.h>|ok"
  "platform/win32/a.cpp|<windows.h>|ok"
  "platform/a.cpp|<sys/stat.h>|ok"
  "platform/sim/a.cpp|<sys/socket.h>|ok"
  "linux/a.cpp|<sys/ioctl.h>|ok"
  "helper/a.cpp|<unistd.h>|ok"
  "core/a.cpp|<cerrno>|ok"
  "engine/a.cpp|<thread>|ok"
  "console/a.cpp|<termios.h>|console/ may not include the operating-system header <termios.h>"
  "ssh/a.cpp|<fcntl.h>|ok"
  "core/a.cpp|<pthread.h>|core/ may not include the operating-system header <pthread.h>"
  "engine/a.cpp|<sched.h>|engine/ may not include the operating-system header"
  "image/a.hpp|<unistd.h>|image/ may not include the operating-system header"
  "storage/a.cpp|<sys/mman.h>|storage/ may not include the operating-system header"
  "storage/a.cpp|<Windows.h>|storage/ may not include the operating-system header <Windows.h>"
  "console/a.cpp|<winioctl.h>|console/ may not include the operating-system header"
  "disk/a.cpp|<linux/fs.h>|disk/ may not include the operating-system header"
  "bin/main.cpp|<shellapi.h>|bin/ may not include the operating-system header"
)

set(failures 0)
set(row 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 source)
  list(GET fields 1 include)
  list(GET fields 2 expected)
  math(EXPR row "${row} + 1")
  set(tree "${WORK_DIR}/case${row}")
  file(REMOVE_RECURSE "${tree}")
  if(include MATCHES "^<")
    # A system header: written as it stands, with nothing of ours to find.
    file(WRITE "${tree}/${source}" "#include <vector>\n  #  include ${include} // why\n")
  else()
    file(WRITE "${tree}/${source}" "#include <vector>\n  #  include \"${include}\" // why\n")
    get_filename_component(include_dir "${tree}/${include}" DIRECTORY)
    file(MAKE_DIRECTORY "${include_dir}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSRC_DIR=${tree} -P "${CHECKER}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}")
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      message("row ${row} (${source} -> ${include}) should pass, got: ${text}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${text}" "${expected}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message("row ${row} (${source} -> ${include}) should fail with '${expected}', got rc=${rc}: ${text}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${row} layer-order rows wrong")
endif()
message("${row} layer-order rows as expected")
