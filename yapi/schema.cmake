# Generated schema code. Each module's schema (yapi/<module>.schema) becomes
# yapi/yapi-{types,visit,events}-<module>.{h,cc} in the build tree, beside the
# hand-written yapi/ sources, plus a test table (yapi-cases-<module>.cc) that
# only the tests link. The generator rewrites only files whose text changed,
# so editing one schema recompiles only what it changed.

# Modules in include order.
set(YAPI_SCHEMA_MODULES builtin common job authz yank crypto sockets block-core block yom)

set(YAPI_GEN ${CMAKE_SOURCE_DIR}/yapi/yapigen.py)
set(YAPI_GEN_DIR ${CMAKE_BINARY_DIR}/yapi)
file(GLOB YAPI_SCHEMA_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/yapi/*.schema)

set(YAPI_SCHEMA_SOURCES "")
set(YAPI_SCHEMA_HEADERS "")
set(YAPI_SCHEMA_CASES "")
foreach(module IN LISTS YAPI_SCHEMA_MODULES)
  set(units types visit)
  if(NOT module STREQUAL "builtin")
    list(APPEND units events)
  endif()
  set(outputs ${YAPI_GEN_DIR}/yapi-cases-${module}.cc)
  foreach(unit IN LISTS units)
    list(APPEND outputs ${YAPI_GEN_DIR}/yapi-${unit}-${module}.h
                        ${YAPI_GEN_DIR}/yapi-${unit}-${module}.cc)
    list(APPEND YAPI_SCHEMA_HEADERS ${YAPI_GEN_DIR}/yapi-${unit}-${module}.h)
    list(APPEND YAPI_SCHEMA_SOURCES ${YAPI_GEN_DIR}/yapi-${unit}-${module}.cc)
  endforeach()
  list(APPEND YAPI_SCHEMA_CASES ${YAPI_GEN_DIR}/yapi-cases-${module}.cc)
  # A module reads the modules it includes, so any schema edit may matter.
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${YAPI_GEN} --schema-dir ${CMAKE_SOURCE_DIR}/yapi
            --output-dir ${YAPI_GEN_DIR} --tests ${module}
    DEPENDS ${YAPI_GEN} ${YAPI_SCHEMA_FILES}
    COMMENT "Generating the schema module ${module}"
    VERBATIM)
endforeach()

# Every target may include generated headers: make them exist first.
add_custom_target(yapi_schema_headers DEPENDS ${YAPI_SCHEMA_HEADERS})
add_dependencies(yova_base yapi_schema_headers)

add_library(yapi_schema OBJECT ${YAPI_SCHEMA_SOURCES})
target_link_libraries(yapi_schema PUBLIC yova_base)
# A record with a base starts with the base's fields and is handed to the
# base's members function through a cast.
target_compile_options(yapi_schema PRIVATE -fno-strict-aliasing)
list(APPEND YOVA_LIBS yapi_schema)
