# wxWidgets base (console), TinyXML with standard strings, libdaemon, libsystemd, dl.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
pkg_check_modules(LIBDAEMON REQUIRED IMPORTED_TARGET libdaemon)
# sd_notify: readiness, status and the watchdog keep-alive under a service manager.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(Threads REQUIRED)

if(NOT ZOVTAR_WX_CONFIG)
  find_program(ZOVTAR_WX_CONFIG NAMES wx-config REQUIRED)
endif()
execute_process(COMMAND ${ZOVTAR_WX_CONFIG} --cxxflags base
  OUTPUT_VARIABLE WX_CXXFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${ZOVTAR_WX_CONFIG} --libs base
  OUTPUT_VARIABLE WX_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(WX_CXXFLAGS UNIX_COMMAND "${WX_CXXFLAGS}")
separate_arguments(WX_LIBS UNIX_COMMAND "${WX_LIBS}")

add_library(zovtar_deps INTERFACE)
# wx headers are third-party: include them as system headers to keep our warnings ours.
set(_wx_defs "")
foreach(flag IN LISTS WX_CXXFLAGS)
  if(flag MATCHES "^-I(.*)")
    target_include_directories(zovtar_deps SYSTEM INTERFACE ${CMAKE_MATCH_1})
  elseif(flag MATCHES "^-D(.*)")
    target_compile_definitions(zovtar_deps INTERFACE ${CMAKE_MATCH_1})
  else()
    target_compile_options(zovtar_deps INTERFACE ${flag})
  endif()
endforeach()
target_compile_definitions(zovtar_deps INTERFACE TIXML_USE_STL)
target_link_libraries(zovtar_deps INTERFACE ${WX_LIBS} PkgConfig::TINYXML PkgConfig::LIBDAEMON PkgConfig::LIBSYSTEMD
  Threads::Threads ${CMAKE_DL_LIBS})
add_library(zovtar::deps ALIAS zovtar_deps)
