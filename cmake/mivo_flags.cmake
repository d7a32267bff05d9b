# Compile flags shared by every target, and the stricter set for firmware code.

if(MIVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis reports false positives inside the standard library
  # once sanitizer instrumentation is in.
  add_compile_options(-Wno-maybe-uninitialized)
endif()

# Warnings are errors everywhere.
add_compile_options(-Wall -Wextra -Werror)

# Firmware code: target code as it would be built for the chip.
add_library(mivo_fw_flags INTERFACE)
target_compile_options(mivo_fw_flags INTERFACE
  -Wformat=2
  -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=0
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# Fuzz build (clang): code that fuzz targets reach through a library is
# traced for coverage and checked like the targets' own, warnings as errors.
function(mivo_fuzz_traced name)
  if(MIVO_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    # Programs that link traced code without being fuzz targets (the device
    # program, the tests) need the coverage and sanitizer runtimes too.
    target_link_options(${name} INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  endif()
endfunction()

# A firmware library: sources globbed from the given directories so that new
# files join without touching shared build files.
#   mivo_fw_library(name DIRS d1 d2 ... [INCLUDES i1 ...] [LIBS l1 ...])
function(mivo_fw_library name)
  cmake_parse_arguments(A "" "" "DIRS;INCLUDES;LIBS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
    target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE mivo_fw_flags)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_INCLUDES})
    target_link_libraries(${name} INTERFACE ${A_LIBS})
  endif()
endfunction()

# A test binary registered with CTest. Its main (tests/support/gtest_main.cpp)
# exits with MIVO_TEST_SKIP_CODE when a test skipped and none failed, so CTest
# shows the skip.
#   mivo_test(name SOURCES s1 ... LIBS l1 ...)
find_package(GTest REQUIRED)
set(MIVO_TEST_SKIP_CODE 77)
function(mivo_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # A test's own sources drive the code under test and wait on it: built
  # without optimisation, they compile in half the time. What they test
  # keeps the build's.
  target_compile_options(${name} PRIVATE -O0)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest mivo_gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${MIVO_TEST_SKIP_CODE})
  if(A_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Adds every direct subdirectory of the current directory. Each must have a
# CMakeLists, unless it is named after NOT_BUILT (files used as they are:
# scripts, data); so a directory that loses its CMakeLists stops the
# configuration instead of dropping out of the build unseen.
#   mivo_add_subdirectories([NOT_BUILT d1 ...])
function(mivo_add_subdirectories)
  cmake_parse_arguments(A "" "" "NOT_BUILT" ${ARGN})
  foreach(d ${A_NOT_BUILT})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${d})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${d} is listed as not built but does not exist")
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${d} is listed as not built but has a CMakeLists.txt")
    endif()
  endforeach()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} OR child MATCHES "^[.]" OR child STREQUAL "__pycache__")
      continue()
    endif()
    if(child IN_LIST A_NOT_BUILT)
      continue()
    endif()
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${child} has no CMakeLists.txt "
        "(list it after NOT_BUILT in ${CMAKE_CURRENT_LIST_FILE} if nothing in it is built)")
    endif()
    add_subdirectory(${child})
  endforeach()
endfunction()
