# Writes build_info.h with the git revision and whether the tree was modified.
# Runs at every build; the file is rewritten only when its contents change, so
# nothing recompiles unless the revision did.
execute_process(COMMAND git -C ${SRC} rev-parse HEAD OUTPUT_VARIABLE rev
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(rev "")
endif()
set(modified false)
if(NOT rev STREQUAL "")
  execute_process(COMMAND git -C ${SRC} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE st ERROR_QUIET)
  if(NOT st STREQUAL "")
    set(modified true)
  endif()
endif()
set(content "#pragma once\nnamespace ovix::version {\ninline constexpr const char* kBuildRevision = \"${rev}\";\ninline constexpr bool kBuildModified = ${modified};\n}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
