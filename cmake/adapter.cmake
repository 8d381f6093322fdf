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

# Records what became of a part of the build, for the summary that
# context_governor_summary() prints at the end of configuring: <state> is
# "built" or a few words, and NEEDS names the Debian package that would build
# a part that is not built.
function(context_governor_part name state)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "NEEDS" "")
  set_property(GLOBAL APPEND PROPERTY CONTEXT_GOVERNOR_PARTS "${name}")
  set_property(GLOBAL PROPERTY "CONTEXT_GOVERNOR_PART_STATE_${name}" "${state}")
  set_property(GLOBAL PROPERTY "CONTEXT_GOVERNOR_PART_NEEDS_${name}" "${arg_NEEDS}")
endfunction()

# Reports an adapter whose dependency is missing: an error when adapters are
# required, a line of the summary otherwise. The caller returns afterwards.
function(context_governor_adapter_missing name package)
  if(CONTEXT_GOVERNOR_REQUIRE_ADAPTERS)
    message(FATAL_ERROR "${name} needs ${package}")
  endif()
  context_governor_part("${name}" "not built" NEEDS "${package}")
endfunction()

# Links a front end to each of ADAPTERS that this build has, and defines
# <prefix>_<ADAPTER> for it, so that the front end binds exactly what was
# built. A shared module (POSITION_INDEPENDENT) needs the static libraries it
# links to be position independent; target properties are read when the
# build is generated, so setting them here still applies.
function(context_governor_link_adapters target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "POSITION_INDEPENDENT" "" "ADAPTERS")
  foreach(adapter IN LISTS arg_ADAPTERS)
    if(TARGET ${adapter})
      string(TOUPPER ${adapter} upper)
      target_link_libraries(${target} PRIVATE ${adapter})
      target_compile_definitions(${target} PRIVATE ${prefix}_${upper})
      if(arg_POSITION_INDEPENDENT)
        set_target_properties(${adapter} PROPERTIES POSITION_INDEPENDENT_CODE ON)
      endif()
    endif()
  endforeach()
endfunction()

# Prints each part as built or not, and what would build it. A test build
# also gets one test per missing part, which ctest reports as skipped with
# the reason in its name, so the end of a test run says what did not run.
function(context_governor_summary)
  get_property(parts GLOBAL PROPERTY CONTEXT_GOVERNOR_PARTS)
  set(width 0)
  foreach(part IN LISTS parts)
    string(LENGTH "${part}" length)
    if(length GREATER width)
      set(width ${length})
    endif()
  endforeach()
  set(missing "")
  message(STATUS "context-governor parts:")
  foreach(part IN LISTS parts)
    get_property(state GLOBAL PROPERTY "CONTEXT_GOVERNOR_PART_STATE_${part}")
    get_property(needs GLOBAL PROPERTY "CONTEXT_GOVERNOR_PART_NEEDS_${part}")
    string(LENGTH "${part}" length)
    math(EXPR padding "${width} - ${length} + 2")
    string(REPEAT " " ${padding} spaces)
    if(needs)
      message(STATUS "  ${part}${spaces}${state}: needs ${needs}")
      list(APPEND missing ${needs})
      if(CONTEXT_GOVERNOR_BUILD_TESTS AND state STREQUAL "not built")
        set(test "not built: ${part} (needs ${needs})")
        add_test(NAME "${test}" COMMAND ${CMAKE_COMMAND} -E echo
          "${part} is not built: install ${needs} (scripts/setup does)")
        set_tests_properties("${test}" PROPERTIES SKIP_REGULAR_EXPRESSION "is not built")
      endif()
    else()
      message(STATUS "  ${part}${spaces}${state}")
    endif()
  endforeach()
  if(missing)
    list(REMOVE_DUPLICATES missing)
    list(JOIN missing " " missing)
    message(STATUS "context-governor: scripts/setup installs what is missing (${missing})")
  endif()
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
  context_governor_part(${name} built)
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
