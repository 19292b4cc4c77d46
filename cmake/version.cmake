# Version text: seven hex digits of the commit and the build date, fixed at
# configure time (re-run when HEAD moves).
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                OUTPUT_VARIABLE MELVANE_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_rc)
if(NOT git_rc EQUAL 0 OR MELVANE_COMMIT STREQUAL "")
    set(MELVANE_COMMIT "0000000")
endif()
string(SUBSTRING "${MELVANE_COMMIT}" 0 7 MELVANE_COMMIT7)
string(TIMESTAMP MELVANE_BUILD_DATE "%Y-%m-%d")
set(MELVANE_VERSION_TEXT "${MELVANE_COMMIT7} (${MELVANE_BUILD_DATE})")
configure_file("${CMAKE_SOURCE_DIR}/src/version.cpp.in" "${CMAKE_BINARY_DIR}/generated/version.cpp" @ONLY)

foreach(ref HEAD)
    execute_process(COMMAND git rev-parse --git-path ${ref} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                    OUTPUT_VARIABLE p OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(p)
        get_filename_component(p "${p}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
        if(EXISTS "${p}")
            set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${p}")
        endif()
    endif()
endforeach()
execute_process(COMMAND git symbolic-ref -q HEAD WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                OUTPUT_VARIABLE head_ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(head_ref)
    execute_process(COMMAND git rev-parse --git-path ${head_ref} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                    OUTPUT_VARIABLE p OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    get_filename_component(p "${p}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
    if(EXISTS "${p}")
        set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${p}")
    endif()
endif()
