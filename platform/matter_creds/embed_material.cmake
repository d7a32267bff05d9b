# Writes the committed attestation material as C++ byte arrays:
#   cmake -DMATERIAL_DIR=<dir> -DOUT=<header> -P embed_material.cmake
set(text "// Generated from tools/matter_attestation; do not edit.\n#pragma once\n#include <cstdint>\n\nnamespace attestation_material {\n")
foreach(pair "kDacKey;dac_key.der" "kDac;dac.der" "kPai;pai.der" "kCd;cd.der")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ ${MATERIAL_DIR}/${file} hex HEX)
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
  string(APPEND text "inline constexpr uint8_t ${name}[] = {${bytes}};\n")
endforeach()
string(APPEND text "} // namespace attestation_material\n")
file(WRITE ${OUT} "${text}")
