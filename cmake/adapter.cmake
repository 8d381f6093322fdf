# Adapters (stores/<name>/, transforms/<name>/) and front ends are built when
# the Debian package they need is present. CI builds (CI=true) require them,
# so a missing package fails the build there instead of skipping tests.
# Cross builds, which have no target packages to link, turn them all off.
option(CONTEXT_GOVERNOR_BUILD_ADAPTERS "Build the stores, transforms, command and Python module" ON)
if("$ENV{CI}" STREQUAL "true" AND PROJECT_IS_TOP_LEVEL)
  set(CONTEXT_GOVERNOR_REQUIRE_ADAPTERS_DEFAULT ON)
else()
  set(CONTEXT_GOVERNOR_REQUIRE_ADAPTERS_DEFAULT OFF)
endif()
option(CONTEXT_GOVERNOR_REQUIRE_ADAPTERS "Fail when an adapter's library is missing"
  ${CONTEXT_GOVERNOR_REQUIRE_ADAPTERS_DEFAULT})

# Reports an adapter whose dependency is missing: an error when adapters are
# required, a note otherwise. The caller returns afterwards.
function(context_governor_adapter_missing name package)
  if(CONTEXT_GOVERNOR_REQUIRE_ADAPTERS)
    message(FATAL_ERROR "${name} needs ${package}")
  endif()
  message(STATUS "context-governor: ${name} not built (needs ${package})")
endfunction()

# Installs adapter <target> as the package component of the same name:
# find_package(ContextGovernor CONFIG COMPONENTS <target>) then loads
# ContextGovernor-<target>.cmake, which finds the adapter's own dependency
# with the CMake code in DEPENDENCY and defines ContextGovernor::<target>.
function(context_governor_install_adapter target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DEPENDENCY" "")
  if(NOT CONTEXT_GOVERNOR_INSTALL)
    return()
  endif()
  install(TARGETS ${target}
    EXPORT ContextGovernor-${target}Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT ContextGovernor-${target}Targets
    NAMESPACE ContextGovernor::
    DESTINATION ${CONTEXT_GOVERNOR_CMAKE_DIR})
  file(WRITE ${PROJECT_BINARY_DIR}/ContextGovernor-${target}.cmake
    "include(CMakeFindDependencyMacro)\n${arg_DEPENDENCY}\n"
    "include(\"\${CMAKE_CURRENT_LIST_DIR}/ContextGovernor-${target}Targets.cmake\")\n")
  install(FILES ${PROJECT_BINARY_DIR}/ContextGovernor-${target}.cmake
    DESTINATION ${CONTEXT_GOVERNOR_CMAKE_DIR})
endfunction()
