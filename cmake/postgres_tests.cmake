# The server the PostgreSQL tests use: the one CONTEXT_GOVERNOR_TEST_POSTGRES
# names when ctest runs, else a throwaway server that the CTest fixture
# context_governor_postgres starts in the build tree (scripts/postgres-server)
# and stops after the last test that needs it. The tests find its connection
# string in the file CONTEXT_GOVERNOR_TEST_POSTGRES_FILE names.

# Where the server programs are: pg_config --bindir, else the newest of
# Debian's versioned folders.
function(context_governor_find_postgres_bindir out)
  find_program(CONTEXT_GOVERNOR_PG_CONFIG pg_config)
  set(candidates "")
  if(CONTEXT_GOVERNOR_PG_CONFIG)
    execute_process(COMMAND ${CONTEXT_GOVERNOR_PG_CONFIG} --bindir
      OUTPUT_VARIABLE bindir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    list(APPEND candidates "${bindir}")
  endif()
  file(GLOB debian_bindirs LIST_DIRECTORIES true /usr/lib/postgresql/*/bin)
  list(SORT debian_bindirs COMPARE NATURAL ORDER DESCENDING)
  list(APPEND candidates ${debian_bindirs})
  foreach(candidate IN LISTS candidates)
    if(EXISTS "${candidate}/initdb" AND EXISTS "${candidate}/pg_ctl" AND EXISTS "${candidate}/psql")
      set(${out} "${candidate}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Sets <out> to the test properties a PostgreSQL test needs (empty when no
# server can be started); defines the fixture the first time it is asked.
function(context_governor_postgres_test_properties out)
  get_property(defined GLOBAL PROPERTY CONTEXT_GOVERNOR_POSTGRES_FIXTURE SET)
  if(NOT defined)
    # -DCONTEXT_GOVERNOR_POSTGRES_BINDIR=<folder> chooses the programs.
    if(CONTEXT_GOVERNOR_POSTGRES_BINDIR)
      set(bindir "${CONTEXT_GOVERNOR_POSTGRES_BINDIR}")
      foreach(program initdb pg_ctl psql)
        if(NOT EXISTS "${bindir}/${program}")
          set(bindir "")
        endif()
      endforeach()
    else()
      context_governor_find_postgres_bindir(bindir)
    endif()
    set(properties "")
    if(bindir)
      set(dir ${PROJECT_BINARY_DIR}/postgres-server)
      set(script ${PROJECT_SOURCE_DIR}/scripts/postgres-server)
      add_test(NAME postgres_server_start COMMAND bash ${script} test-setup ${dir} ${bindir})
      add_test(NAME postgres_server_stop COMMAND bash ${script} test-cleanup ${dir})
      set_tests_properties(postgres_server_start PROPERTIES
        FIXTURES_SETUP context_governor_postgres TIMEOUT 180)
      set_tests_properties(postgres_server_stop PROPERTIES
        FIXTURES_CLEANUP context_governor_postgres TIMEOUT 120)
      set(properties FIXTURES_REQUIRED context_governor_postgres
        ENVIRONMENT CONTEXT_GOVERNOR_TEST_POSTGRES_FILE=${dir}/conninfo)
      context_governor_part("PostgreSQL tests" "server ctest starts from ${bindir}")
    elseif("$ENV{CONTEXT_GOVERNOR_TEST_POSTGRES}" STREQUAL "")
      # No programs and no server named: the tests can only skip.
      if(CONTEXT_GOVERNOR_REQUIRE_ADAPTERS)
        message(FATAL_ERROR "the PostgreSQL tests need a server: set CONTEXT_GOVERNOR_TEST_POSTGRES "
          "or install postgresql")
      endif()
      context_governor_part("PostgreSQL tests" "skipped without CONTEXT_GOVERNOR_TEST_POSTGRES"
        NEEDS postgresql)
    else()
      # Set when configuring, the variable is expected for every run.
      context_governor_part("PostgreSQL tests" "server CONTEXT_GOVERNOR_TEST_POSTGRES names")
    endif()
    set_property(GLOBAL PROPERTY CONTEXT_GOVERNOR_POSTGRES_FIXTURE "${properties}")
  endif()
  get_property(properties GLOBAL PROPERTY CONTEXT_GOVERNOR_POSTGRES_FIXTURE)
  set(${out} "${properties}" PARENT_SCOPE)
endfunction()
