# The web client's tests, included from tests/CMakeLists.txt: the page's pure
# functions under node's test runner, and the page in Debian's chromium
# against vane-server on loopback with the random-weight test models (skipped
# with exit status 77 when chromium is missing).
set(web_dir "${CMAKE_SOURCE_DIR}/server/web")
set(web_env "MELVANE_WEB_MODULES=${MELVANE_DEPS_DIR}/web/node_modules")
file(GLOB web_unit_tests CONFIGURE_DEPENDS "${web_dir}/tests/*.test.js")
add_test(NAME web_unit COMMAND "${MELVANE_NODE}" --test ${web_unit_tests})
set_tests_properties(web_unit PROPERTIES ENVIRONMENT "${web_env}")
add_test(NAME web_browser_Slow
         COMMAND "${MELVANE_NODE}" "${web_dir}/e2e/browser.mjs"
                 --server $<TARGET_FILE:vane-server> --make-models $<TARGET_FILE:make-test-models>
                 --models "${CMAKE_BINARY_DIR}/testdata/vane-synth-models" --work "${CMAKE_BINARY_DIR}/web-e2e")
set_tests_properties(web_browser_Slow PROPERTIES ENVIRONMENT "${web_env}" SKIP_RETURN_CODE 77 TIMEOUT 1200)
