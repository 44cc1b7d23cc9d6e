# velmoran_custom_resource(<target> TYPE <type> NAME <name> LANGUAGE <decimal>
#     FILE <path> [DEPENDS <targets or files>...])
#
# Carries the bytes of FILE (made at build time, e.g. by a generator the
# DEPENDS name) in <target>'s ELF section ".velmoran_rsrc" as one record of
# platform/modules/resource.h, which FindModuleResource reads back.
function(velmoran_custom_resource target)
  cmake_parse_arguments(R "" "TYPE;NAME;LANGUAGE;FILE" "DEPENDS" ${ARGN})
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedResource.cmake)
  string(MAKE_C_IDENTIFIER "${R_TYPE}_${R_NAME}_${R_LANGUAGE}" id)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_${id}_resource.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${R_FILE} -DOUT=${out} -DTYPE=${R_TYPE} -DNAME=${R_NAME}
            -DLANGUAGE=${R_LANGUAGE} -DID=${id} -P ${script}
    DEPENDS "${R_FILE}" ${R_DEPENDS} ${script}
    COMMENT "Resource ${R_TYPE}/${R_NAME} for ${target}" VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
