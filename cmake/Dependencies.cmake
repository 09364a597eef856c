# Libraries of the target architecture (CMAKE_LIBRARY_ARCHITECTURE picks the
# multiarch directory: x86_64-linux-gnu natively, i386-linux-gnu with -m32).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem system)

set(ZO_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})

# wxWidgets base only, through the wx-config of the target architecture.
find_program(ZO_WX_CONFIG NAMES gtk3-unicode-3.2 PATHS ${ZO_LIBDIR}/wx/config NO_DEFAULT_PATH REQUIRED)
execute_process(COMMAND ${ZO_WX_CONFIG} --cxxflags base OUTPUT_VARIABLE ZO_WX_CXXFLAGS
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${ZO_WX_CONFIG} --libs base OUTPUT_VARIABLE ZO_WX_LIBS
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(ZO_WX_CXXFLAGS UNIX_COMMAND "${ZO_WX_CXXFLAGS}")
separate_arguments(ZO_WX_LIBS UNIX_COMMAND "${ZO_WX_LIBS}")
add_library(zo::wxbase INTERFACE IMPORTED)
target_compile_options(zo::wxbase INTERFACE ${ZO_WX_CXXFLAGS})
target_link_options(zo::wxbase INTERFACE ${ZO_WX_LIBS})
target_link_libraries(zo::wxbase INTERFACE ${ZO_WX_LIBS})

function(zo_import_library target name)
    find_library(ZO_LIB_${name} NAMES ${name} PATHS ${ZO_LIBDIR} NO_DEFAULT_PATH REQUIRED)
    add_library(${target} UNKNOWN IMPORTED)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${ZO_LIB_${name}})
endfunction()

zo_import_library(zo::daemon daemon)

# sd_notify for the supervised mode, through the pkg-config of the target
# architecture (the i386 toolchain points PKG_CONFIG_LIBDIR at its libraries).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZO_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
add_library(zo::systemd ALIAS PkgConfig::ZO_SYSTEMD)
zo_import_library(zo::tinyxml tinyxml)
if(ZO_WITH_TCMALLOC)
    zo_import_library(zo::tcmalloc_minimal tcmalloc_minimal)
endif()

# A plugin library for the tests, built for the ABI being built: no "lib" prefix,
# hidden symbols but the exported entry points, the public header only.
function(zo_test_plugin name src)
    add_library(${name} MODULE ${src})
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
        LIBRARY_OUTPUT_DIRECTORY ${ZO_TEST_PLUGIN_DIR})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
