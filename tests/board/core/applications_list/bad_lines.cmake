# Runs the generator as the build does on lists with one bad line each: it
# must end non-zero with its error naming the list and that line, and write
# no unit. Any other failure (a misspelt path, a missing script) fails here.
set(generator ${SOURCE_DIR}/cmake/applications.cmake)
set(list_file ${WORK_DIR}/applications_bad.list)
set(out ${WORK_DIR}/applications_bad.cpp)
set(good "service alpha_srv AlphaSrv alpha 2048\nhook first_hook\n")

# Pairs: the bad line, then the error it must give.
set(cases
  "service gamma_srv GammaSrv gamma lots"
  "bad stack size in: service gamma_srv GammaSrv gamma lots"
  "service gamma_srv GammaSrv gamma"
  "cannot read line: service gamma_srv GammaSrv gamma"
  "hook"
  "cannot read line: hook"
  "hook first_hook second_hook"
  "cannot read line: hook first_hook second_hook"
  "command cmd_fn cmd 1024 x"
  "bad stack size or flags in: command cmd_fn cmd 1024 x"
  "command cmd_fn cmd lots 0"
  "bad stack size or flags in: command cmd_fn cmd lots 0"
  "widget w"
  "cannot read line: widget w")

list(LENGTH cases n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET cases ${i} line)
  list(GET cases ${j} expected)
  # After good lines: the error is the bad line's, not the first line's.
  file(WRITE ${list_file} "${good}${line}\n")
  file(REMOVE ${out})
  execute_process(COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUT=${out} -P ${generator}
    RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  # CMake wraps long messages at spaces.
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${stderr}")
  string(FIND "${said}" "${list_file}: ${expected}" at)
  if(rc EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "'${line}': wanted a failure saying '${list_file}: ${expected}', "
      "got exit status ${rc}:\n${stdout}${stderr}")
  endif()
  if(EXISTS ${out})
    message(FATAL_ERROR "'${line}': a unit was written")
  endif()
endforeach()
