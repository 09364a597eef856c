# zodvr_add_plugin(<name> [SOURCES] <source>...): the plugin module <name>.so, without
# a "lib" prefix, built against zodvr::plugin with hidden visibility (ZO_PLUGIN_EXPORT
# exports the entry points) and with every symbol resolved at link time, since the
# core offers its plugins none of its own.
function(zodvr_add_plugin name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
    set(sources ${arg_SOURCES} ${arg_UNPARSED_ARGUMENTS})
    if(NOT sources)
        message(FATAL_ERROR "zodvr_add_plugin(${name}) needs its sources")
    endif()
    add_library(${name} MODULE ${sources})
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" POSITION_INDEPENDENT_CODE ON
        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${name} PRIVATE zodvr::plugin)
    target_link_options(${name} PRIVATE "LINKER:-z,defs")
endfunction()
