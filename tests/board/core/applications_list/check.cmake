# Generates the tables from a sample list and checks rows, order and counts.
include(${SOURCE_DIR}/cmake/applications.cmake)
set(out ${WORK_DIR}/applications_sample.cpp)
file(REMOVE ${out})
mivo_applications_generate(${CMAKE_CURRENT_LIST_DIR}/sample.list ${out})
file(READ ${out} text)
foreach(expected
    "int32_t alpha_srv(void* context);"
    "void second_hook();"
    "{alpha_srv, \"AlphaSrv\", \"alpha\", 2048},\n    {beta_srv, \"BetaSrv\", \"beta\", 1024},"
    "TALVRIN_SERVICES_COUNT = 2;"
    "first_hook,\n    second_hook,"
    "TALVRIN_ON_SYSTEM_START_COUNT = 2;")
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing in generated unit: ${expected}\n${text}")
  endif()
endforeach()
