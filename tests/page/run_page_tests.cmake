# Runs `node --test` in this directory; says what to do when node or the locked
# packages are missing instead of failing on an import error.
if(NOT NODE)
  message(FATAL_ERROR "page_tests: node not found; run scripts/install-deps.sh")
endif()
if(NOT EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/playwright-core/package.json")
  message(FATAL_ERROR "page_tests: tests/page/node_modules is missing; run scripts/install-deps.sh "
                      "(or `npm ci` in tests/page)")
endif()
execute_process(COMMAND "${NODE}" --test
                WORKING_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "page_tests: node --test failed (${result})")
endif()
