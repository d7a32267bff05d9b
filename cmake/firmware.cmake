# The firmware: one static library of every firmware source, so test binaries
# pull in only the objects they use. `main` stays out (the device program links it).
set(MIVO_FW_ROOTS
  zpt_layers/core_libs/lib
  lib
  targets/k37/mivo_hal
  targets/k37/lwip
  targets/k37/config
  applications)
set(MIVO_FW_INCLUDES
  ${CMAKE_SOURCE_DIR}/zpt_layers/core_libs/lib
  ${CMAKE_SOURCE_DIR}/lib
  ${CMAKE_SOURCE_DIR}/targets/mivo_hal_include
  ${CMAKE_SOURCE_DIR}/targets/k37
  ${CMAKE_SOURCE_DIR}/targets/k37/config
  ${CMAKE_SOURCE_DIR}/applications)

set(fw_srcs)
foreach(root ${MIVO_FW_ROOTS})
  file(GLOB_RECURSE s CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${root}/*.cpp ${CMAKE_SOURCE_DIR}/${root}/*.c)
  list(APPEND fw_srcs ${s})
endforeach()

add_library(firmware STATIC ${fw_srcs})
target_include_directories(firmware PUBLIC ${MIVO_FW_INCLUDES})
target_link_libraries(firmware PUBLIC rtos_kernel PRIVATE mivo_fw_flags)
# The chip's register maps, shared with the chip models (platform/chip_regs).
target_link_libraries(firmware PUBLIC chip_regs)
target_link_libraries(firmware PUBLIC mbedtls lwip)
add_dependencies(firmware lwip) # the audit reads its archive

# Programs with the firmware in them are not position-independent: its code,
# data and heap sit below 4 GiB, so every address it keeps in 32 bits or
# prints as the chip does is whole.
target_link_options(firmware INTERFACE -no-pie)

mivo_fuzz_traced(firmware) # for the fuzz targets that boot it

# Firmware objects must not reach the host allocator or fortified stdio.
add_custom_command(TARGET firmware POST_BUILD
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/audit_firmware.sh $<TARGET_FILE:firmware>
    $<TARGET_FILE:lwip>
  COMMENT "Auditing firmware objects for host allocator use"
  VERBATIM)
target_compile_options(firmware PRIVATE "SHELL:-include ${CMAKE_SOURCE_DIR}/zpt_layers/core_libs/lib/print/mivo_stdio_redirect.h") # firmware standard I/O routing (lib/print)

# ---------------------------------------------------------------------------
# Version record: its values are generated into the build tree on every build
# (cmake/version.cmake); only the record's own unit includes the header.
include(version)
target_include_directories(firmware PRIVATE ${MIVO_VERSION_INCLUDE_DIR})
target_sources(firmware PRIVATE ${MIVO_VERSION_HEADER})
add_dependencies(firmware mivo_version)

# Network processor model and wireless SDK stand-in (platform/nwp).
target_link_libraries(firmware PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,nwp_sim>")

# The Matter stack stand-in's crypto interface (platform/matter_crypto).
target_link_libraries(firmware PUBLIC matter_crypto)

# The generated data model: tables, cluster initialisation and the command
# dispatcher (lib/matter_zap/zap-generated, built from its description by
# platform/matter_dm), on the stack's data-model side.
get_property(matter_zap_fw_sources GLOBAL PROPERTY MATTER_ZAP_FW_SOURCES)
target_sources(firmware PRIVATE ${matter_zap_fw_sources})
add_dependencies(firmware matter_zap_generated)
target_link_libraries(firmware PUBLIC matter_dm)

# The Matter stack stand-in's messaging core (platform/matter_core).
target_link_libraries(firmware PUBLIC matter_core)

# Commissioning settings (platform/setup_settings) and the product's web
# address, a build-time setting.
target_link_libraries(firmware PUBLIC setup_settings)
set(K37_MATTER_PRODUCT_URL "https://orvel.example/products/orvel" CACHE STRING "Product web address the device reports")
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/matter_glue/platform/zyn/providers/Providers.cpp
  PROPERTIES COMPILE_DEFINITIONS "K37_MATTER_PRODUCT_URL=\"${K37_MATTER_PRODUCT_URL}\"")

# uDMA and UART models with the link socket (platform/chip_uart).
target_link_libraries(firmware PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,chip_uart>")

# Board core (platform/chip, cmake/applications.cmake): the generated services
# and start-hook tables, and the core chip models with the vendor stand-ins.
include(applications)
target_link_libraries(firmware PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,k37_chip>" k37_vendor)
target_link_libraries(firmware PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,chip_gpio>") # pin models: GPIO, PWM, QEI, pins socket (platform/chip_gpio)

# Where the shell's help sends the reader for more.
set(K37_CLI_DOCS_ADDRESS "docs/shell.md" CACHE STRING "Shell documentation the help names")
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/cli/shell/cli_shell.cpp
  PROPERTIES COMPILE_DEFINITIONS "K37_CLI_DOCS_ADDRESS=\"${K37_CLI_DOCS_ADDRESS}\"")

# The maker's company identifier in the BLE advertising record (0xFFFF is
# reserved for tests).
set(K37_BLE_COMPANY_ID 0xFFFF CACHE STRING "BLE company identifier in the advertising record")
target_compile_definitions(firmware PRIVATE BLE_COMPANY_ID=${K37_BLE_COMPANY_ID})

# Object store on the simulated flash and the Matter stack's interfaces
# (platform/nvm3, platform/matter_sdk).
target_link_libraries(firmware PUBLIC matter_sdk nvm3_sim)

# The stack's server (platform/matter_server).
target_link_libraries(firmware PUBLIC matter_server)

# A program links `firmware_program`: the firmware and every platform layer
# it links, directly or not, as one group the linker rescans (the models
# linked whole, as above).
# Several of them call back into the firmware through interfaces they declare
# and the firmware implements: the stack's platform layer with its log and
# memory hooks, the generated callbacks, the object store's lock, Mbed TLS's
# threading, the wireless SDK's RTOS adapter, lwIP's system port.
set(fw_group
  firmware k37_vendor setup_settings
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,nwp_sim>" "$<LINK_LIBRARY:WHOLE_ARCHIVE,chip_uart>"
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,k37_chip>" "$<LINK_LIBRARY:WHOLE_ARCHIVE,chip_gpio>"
  matter_server matter_clusters matter_node_clients matter_im matter_dnssd matter_core matter_fabric matter_creds
  matter_dm matter_crypto matter_sdk
  nvm3_sim staging_flash_sim attestation_settings chip_bus device_env rtos_kernel lwip mbedtls)
list(JOIN fw_group "," fw_group)
add_library(firmware_program INTERFACE)
target_link_libraries(firmware_program INTERFACE "$<LINK_GROUP:RESCAN,${fw_group}>")
