# Install rules and the ContextGovernor package:
#
#   find_package(ContextGovernor CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE ContextGovernor::governor)
#
# gives the same targets, with the same include directories and C++20
# requirement, as add_subdirectory() does through the aliases. A pkg-config
# file, context-governor.pc, serves builds that do not use CMake.

include(CMakePackageConfigHelpers)

set(CONTEXT_GOVERNOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ContextGovernor)

install(TARGETS governor orchestration
  EXPORT ContextGovernorTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT ContextGovernorTargets
  NAMESPACE ContextGovernor::
  DESTINATION ${CONTEXT_GOVERNOR_CMAKE_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/ContextGovernorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ContextGovernorConfig.cmake
  INSTALL_DESTINATION ${CONTEXT_GOVERNOR_CMAKE_DIR}
  NO_SET_AND_CHECK_MACRO)

# CONTEXT_GOVERNOR_COMPATIBILITY is chosen beside the project version in the
# top-level CMakeLists.txt.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/ContextGovernorConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY ${CONTEXT_GOVERNOR_COMPATIBILITY})

install(FILES
  ${PROJECT_BINARY_DIR}/ContextGovernorConfig.cmake
  ${PROJECT_BINARY_DIR}/ContextGovernorConfigVersion.cmake
  DESTINATION ${CONTEXT_GOVERNOR_CMAKE_DIR})

# The pkg-config file names absolute directories, so it is written when the
# install runs: `cmake --install <build> --prefix <dir>` then gets a file that
# points into <dir>, not into the prefix chosen at configure time.
get_target_property(CONTEXT_GOVERNOR_PC_GOVERNOR governor OUTPUT_NAME)
get_target_property(CONTEXT_GOVERNOR_PC_ORCHESTRATION orchestration OUTPUT_NAME)
install(CODE "
  set(CONTEXT_GOVERNOR_PC_VERSION \"${PROJECT_VERSION}\")
  set(CONTEXT_GOVERNOR_PC_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(CONTEXT_GOVERNOR_PC_GOVERNOR \"${CONTEXT_GOVERNOR_PC_GOVERNOR}\")
  set(CONTEXT_GOVERNOR_PC_ORCHESTRATION \"${CONTEXT_GOVERNOR_PC_ORCHESTRATION}\")
  set(CONTEXT_GOVERNOR_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CONTEXT_GOVERNOR_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  foreach(dir LIBDIR INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${CONTEXT_GOVERNOR_PC_\${dir}}\")
      set(CONTEXT_GOVERNOR_PC_\${dir} \"\\\${prefix}/\${CONTEXT_GOVERNOR_PC_\${dir}}\")
    endif()
  endforeach()
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/context-governor.pc.in\"
                 \"${PROJECT_BINARY_DIR}/context-governor.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/context-governor.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
