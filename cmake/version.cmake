# The build version record's values, read from the checkout on every build.
#
# Included from the build, this file defines the target `mivo_version` that
# runs it again as a script (cmake -P) at build time. As a script it reads
# the commit, branch, dirty flag and origin with git, takes the build date
# (UTC, or SOURCE_DATE_EPOCH when set) and writes a header of defines. The
# header is rewritten only when its text changes, so an unchanged checkout
# rebuilds nothing. Without git, outside a work tree, without commits or
# without an origin the missing values read "unknown".
#
# Script inputs: MIVO_VERSION_SOURCE_DIR, MIVO_VERSION_OUTPUT, GIT_EXECUTABLE
# (empty: no git), MIVO_FIRMWARE_VERSION (release version text).

if(NOT CMAKE_SCRIPT_MODE_FILE)
  find_package(Git QUIET)
  set(MIVO_FIRMWARE_VERSION "unknown" CACHE STRING "Release version text of the firmware")
  set(MIVO_VERSION_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/version)
  set(MIVO_VERSION_HEADER ${MIVO_VERSION_INCLUDE_DIR}/version_build_info.h)
  set(MIVO_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  add_custom_target(mivo_version ALL
    COMMAND ${CMAKE_COMMAND}
      -DMIVO_VERSION_SOURCE_DIR=${CMAKE_SOURCE_DIR}
      -DMIVO_VERSION_OUTPUT=${MIVO_VERSION_HEADER}
      -DGIT_EXECUTABLE=${GIT_EXECUTABLE}
      -DMIVO_FIRMWARE_VERSION=${MIVO_FIRMWARE_VERSION}
      -P ${MIVO_VERSION_SCRIPT}
    BYPRODUCTS ${MIVO_VERSION_HEADER}
    COMMENT "Reading the version record from the checkout"
    VERBATIM)
  return()
endif()

set(placeholder "unknown")

# Runs git in the source tree; `out` gets its output, or "" when it fails.
function(mivo_version_git out)
  set(${out} "" PARENT_SCOPE)
  if(NOT GIT_EXECUTABLE)
    return()
  endif()
  # --no-optional-locks: reading the state must not rewrite the index.
  execute_process(
    COMMAND ${GIT_EXECUTABLE} --no-optional-locks -C ${MIVO_VERSION_SOURCE_DIR} ${ARGN}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE text
    ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    set(${out} "${text}" PARENT_SCOPE)
  endif()
endfunction()

# The address without the user information of its authority: a user name
# with a password or a bare access token must not end up in the image.
# Addresses without a scheme (paths, user@host:path) carry no credential.
function(mivo_version_strip_credentials url out)
  if(url MATCHES "^([A-Za-z][A-Za-z0-9+.-]*://)([^/?#]*)(.*)$")
    set(scheme "${CMAKE_MATCH_1}")
    set(authority "${CMAKE_MATCH_2}")
    set(rest "${CMAKE_MATCH_3}")
    string(FIND "${authority}" "@" at REVERSE)
    if(at GREATER_EQUAL 0)
      math(EXPR host_start "${at} + 1")
      string(SUBSTRING "${authority}" ${host_start} -1 authority)
    endif()
    set(url "${scheme}${authority}${rest}")
  endif()
  set(${out} "${url}" PARENT_SCOPE)
endfunction()

# A C string literal of the text.
function(mivo_version_c_string text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(git_hash "${placeholder}")
set(git_branch "${placeholder}")
set(git_origin "${placeholder}")
set(dirty false)

mivo_version_git(inside rev-parse --is-inside-work-tree)
if(inside STREQUAL "true")
  mivo_version_git(head rev-parse --verify -q HEAD)
  string(TOLOWER "${head}" head)
  if(head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 8 git_hash)
  endif()

  mivo_version_git(branch symbolic-ref --short -q HEAD)
  if(NOT branch STREQUAL "")
    set(git_branch "${branch}")
  endif()

  # Changes to tracked files only, staged or not; untracked files are no change.
  mivo_version_git(changes status --porcelain --untracked-files=no)
  if(NOT changes STREQUAL "")
    set(dirty true)
  endif()

  mivo_version_git(origin config --get remote.origin.url)
  if(NOT origin STREQUAL "")
    mivo_version_strip_credentials("${origin}" git_origin)
  endif()
endif()

string(TIMESTAMP build_date "%Y-%m-%d" UTC)
if(NOT DEFINED MIVO_FIRMWARE_VERSION OR MIVO_FIRMWARE_VERSION STREQUAL "")
  set(MIVO_FIRMWARE_VERSION "${placeholder}")
endif()

mivo_version_c_string("${git_hash}" c_hash)
mivo_version_c_string("${git_branch}" c_branch)
mivo_version_c_string("${build_date}" c_date)
mivo_version_c_string("${MIVO_FIRMWARE_VERSION}" c_version)
mivo_version_c_string("${git_origin}" c_origin)

set(content "// Generated at build time from the checkout; do not edit.
#pragma once
#define VERSION_BUILD_GIT_HASH ${c_hash}
#define VERSION_BUILD_GIT_BRANCH ${c_branch}
#define VERSION_BUILD_DATE ${c_date}
#define VERSION_BUILD_VERSION ${c_version}
#define VERSION_BUILD_IS_DIRTY ${dirty}
#define VERSION_BUILD_FIRMWARE_ORIGIN \"Official\"
#define VERSION_BUILD_GIT_ORIGIN ${c_origin}
")

set(previous "")
if(EXISTS "${MIVO_VERSION_OUTPUT}")
  file(READ "${MIVO_VERSION_OUTPUT}" previous)
endif()
if(NOT previous STREQUAL content)
  # Written aside and renamed, so a reader never sees half a file.
  file(WRITE "${MIVO_VERSION_OUTPUT}.tmp" "${content}")
  file(RENAME "${MIVO_VERSION_OUTPUT}.tmp" "${MIVO_VERSION_OUTPUT}")
endif()
