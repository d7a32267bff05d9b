# The launcher's tables (services and start hooks), generated from
# applications/applications.list into the build tree.
#
# Included from firmware.cmake: adds the generated unit to `firmware` and a
# build step that rewrites it whenever the list changes. Run as a script
# (cmake -DLIST=... -DOUT=... -P applications.cmake) it does the generation.

function(mivo_applications_generate list_file out_file)
  file(STRINGS ${list_file} lines)
  set(decls "")
  set(rows "")
  set(hooks "")
  set(commands "")
  set(n_services 0)
  set(n_hooks 0)
  set(n_commands 0)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" f "${line}")
    list(LENGTH f nf)
    list(GET f 0 kind)
    if(kind STREQUAL "service" AND nf EQUAL 5)
      list(GET f 1 app)
      list(GET f 2 name)
      list(GET f 3 appid)
      list(GET f 4 stack)
      if(NOT stack MATCHES "^[0-9]+$")
        message(FATAL_ERROR "${list_file}: bad stack size in: ${line}")
      endif()
      string(APPEND decls "int32_t ${app}(void* context);\n")
      string(APPEND rows "    {${app}, \"${name}\", \"${appid}\", ${stack}},\n")
      math(EXPR n_services "${n_services} + 1")
    elseif(kind STREQUAL "hook" AND nf EQUAL 2)
      list(GET f 1 fn)
      string(APPEND decls "void ${fn}();\n")
      string(APPEND hooks "    ${fn},\n")
      math(EXPR n_hooks "${n_hooks} + 1")
    elseif(kind STREQUAL "command" AND nf EQUAL 5)
      list(GET f 1 fn)
      list(GET f 2 name)
      list(GET f 3 stack)
      list(GET f 4 flags)
      if(NOT stack MATCHES "^[0-9]+$" OR NOT flags MATCHES "^[0-9]+$")
        message(FATAL_ERROR "${list_file}: bad stack size or flags in: ${line}")
      endif()
      string(APPEND decls "void ${fn}(PipeSide* pipe, MivoString* args, void* context);\n")
      string(APPEND commands "    {${fn}, \"${name}\", ${stack}, static_cast<CliCommandFlag>(${flags})},\n")
      math(EXPR n_commands "${n_commands} + 1")
    else()
      message(FATAL_ERROR "${list_file}: cannot read line: ${line}")
    endif()
  endforeach()
  # An array cannot be empty: an empty table gets one padding row.
  if(n_services EQUAL 0)
    set(rows "    {nullptr, nullptr, nullptr, 0},\n")
  endif()
  if(n_hooks EQUAL 0)
    set(hooks "    nullptr,\n")
  endif()
  if(n_commands EQUAL 0)
    set(commands "    {nullptr, nullptr, 0, CliCommandFlagDefault},\n")
  endif()
  set(text "// Generated from applications/applications.list; do not edit.
#include \"firmware_applications_k37/applications.h\"
#include \"services/cli_k37/cli_k37.h\"

#include <cstdint>

${decls}
extern const TalvrinInternalApplication TALVRIN_SERVICES[] = {
${rows}};
extern const size_t TALVRIN_SERVICES_COUNT = ${n_services};

extern const TalvrinInternalOnStartHook TALVRIN_ON_SYSTEM_START[] = {
${hooks}};
extern const size_t TALVRIN_ON_SYSTEM_START_COUNT = ${n_hooks};

extern const TalvrinInternalCommandApplication TALVRIN_CLI_COMMANDS[] = {
${commands}};
extern const size_t TALVRIN_CLI_COMMANDS_COUNT = ${n_commands};
")
  # Rewrite only on change, so an unchanged list rebuilds nothing.
  if(EXISTS ${out_file})
    file(READ ${out_file} old)
    if(old STREQUAL text)
      if(CMAKE_SCRIPT_MODE_FILE)
        file(TOUCH_NOCREATE ${out_file}) # newer than the list it came from
      endif()
      return()
    endif()
  endif()
  file(WRITE ${out_file} "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # Run directly: generate. Included by another script: only the function.
  if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    mivo_applications_generate(${LIST} ${OUT})
  endif()
  return()
endif()

set(MIVO_APPLICATIONS_LIST ${CMAKE_SOURCE_DIR}/applications/applications.list)
set(MIVO_APPLICATIONS_CPP ${CMAKE_BINARY_DIR}/generated/applications.cpp)
# Generated once at configure time too, so the unit exists before the first build.
mivo_applications_generate(${MIVO_APPLICATIONS_LIST} ${MIVO_APPLICATIONS_CPP})
add_custom_command(
  OUTPUT ${MIVO_APPLICATIONS_CPP}
  COMMAND ${CMAKE_COMMAND} -DLIST=${MIVO_APPLICATIONS_LIST} -DOUT=${MIVO_APPLICATIONS_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/applications.cmake
  DEPENDS ${MIVO_APPLICATIONS_LIST} ${CMAKE_CURRENT_LIST_DIR}/applications.cmake
  COMMENT "Generating the services and start-hook tables"
  VERBATIM)
target_sources(firmware PRIVATE ${MIVO_APPLICATIONS_CPP})
