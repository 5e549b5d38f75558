# veltaro_library(<name> [DIRS <folders relative to this source dir>] [LINK <targets>])
# A static library from every .cpp under the given folders (default: the current folder, recursively).
function(veltaro_library name)
    cmake_parse_arguments(ARG "" "" "DIRS;LINK;EXCLUDE" ${ARGN})
    if(NOT ARG_DIRS)
        set(ARG_DIRS ".")
    endif()
    set(sources "")
    foreach(dir ${ARG_DIRS})
        # Normalised, so that EXCLUDE patterns see ".../output/entry.cpp", not ".../output/./entry.cpp".
        get_filename_component(base "${CMAKE_CURRENT_SOURCE_DIR}/${dir}" ABSOLUTE)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS "${base}/*.cpp")
        list(APPEND sources ${found})
    endforeach()
    foreach(pattern ${ARG_EXCLUDE})
        list(FILTER sources EXCLUDE REGEX "${pattern}")
    endforeach()
    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC ${ARG_LINK})
    else()
        # Nothing built yet: headers only.
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${ARG_LINK})
    endif()
endfunction()

# veltaro_test(<area> LINK <targets> [LABELS <labels>])
# One GoogleTest executable per test folder, from its *_test.cpp files; TSAN also runs it under
# ThreadSanitizer in ./dev test.
function(veltaro_test area)
    cmake_parse_arguments(ARG "TSAN" "" "LINK;LABELS;PROPERTIES" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
    set(target ${area}_tests)
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${ARG_LINK} test_common GTest::gtest GTest::gmock GTest::gtest_main)
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(ARG_TSAN)
        list(APPEND ARG_LABELS tsan)
        add_dependencies(tsan_tests ${target})
    endif()
    # Labels go on the folder (one test executable each): a list given through the discovered tests'
    # PROPERTIES is split apart on its way into the generated test file, and all but one label lost.
    set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
    gtest_discover_tests(${target}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES ${ARG_PROPERTIES}
        DISCOVERY_TIMEOUT 60)
endfunction()

# veltaro_write_if_changed(<file> <content>)
# Writes a generated file only when its content changes, so a reconfigure does not rebuild what
# depends on it.
function(veltaro_write_if_changed file content)
    set(previous "")
    if(EXISTS "${file}")
        file(READ "${file}" previous)
    endif()
    if(NOT previous STREQUAL content)
        file(WRITE "${file}" "${content}")
    endif()
endfunction()
