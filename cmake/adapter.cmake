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

# Defines adapter library <name> from SOURCES, with its public HEADER under
# include/context_governor/: alias ContextGovernor::<name>, the core linked
# publicly, LIBRARIES privately, and files named after the project
# (libcontext-governor-<name>) so they cannot clash in a shared prefix.
function(context_governor_add_adapter name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADER" "SOURCES;LIBRARIES")
  add_library(${name} ${arg_SOURCES})
  add_library(ContextGovernor::${name} ALIAS ${name})
  target_sources(${name} PUBLIC
    FILE_SET HEADERS
    BASE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/include
    FILES ${arg_HEADER})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_link_libraries(${name}
    PUBLIC governor
    PRIVATE ${arg_LIBRARIES} $<BUILD_INTERFACE:context_governor_warnings>)
  set_target_properties(${name} PROPERTIES
    EXPORT_NAME ${name}
    OUTPUT_NAME context-governor-${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${CONTEXT_GOVERNOR_SOVERSION})
endfunction()

# Gives <target> the chat library's tokenizer seam (ITokenizer), publicly:
# the chat library itself when it is part of the build, else its header
# alone, which is all a tokenizer needs to implement it. Sets
# <target>_seam_dependency to the package code that loads the chat
# component, for context_governor_install_adapter's DEPENDENCY.
function(context_governor_link_tokenizer_seam target)
  if(TARGET chat)
    target_link_libraries(${target} PUBLIC chat)
    set(${target}_seam_dependency
      "include(\"\${CMAKE_CURRENT_LIST_DIR}/ContextGovernor-chat.cmake\")" PARENT_SCOPE)
  else()
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/chat/include>)
    set(${target}_seam_dependency "" PARENT_SCOPE)
  endif()
endfunction()
