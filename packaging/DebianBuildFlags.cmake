# A Release build is what the Debian package is made of: it gets Debian's hardening flags as
# dpkg-buildflags gives them (stack protector, _FORTIFY_SOURCE, format checks, full RELRO and
# immediate binding), so that the programs resist the same attacks as the rest of the system.
# Included by the top-level list before any target is defined.
option(KRV_DEBIAN_BUILD_FLAGS "Use dpkg-buildflags' hardening flags in Release builds" ON)

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(KRV_DEBIAN_BUILD_FLAGS AND DPKG_BUILDFLAGS AND CMAKE_BUILD_TYPE STREQUAL "Release")
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                    ${DPKG_BUILDFLAGS} --get ${kind}
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE KRV_DEB_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE)
    endforeach()
    # The package's own optimisation level stays -O3 (CMAKE_CXX_FLAGS_RELEASE comes after these).
    string(APPEND CMAKE_CXX_FLAGS " ${KRV_DEB_CPPFLAGS} ${KRV_DEB_CXXFLAGS}")
    string(APPEND CMAKE_EXE_LINKER_FLAGS " ${KRV_DEB_LDFLAGS}")
    message(STATUS "Debian hardening flags: ${KRV_DEB_CPPFLAGS} ${KRV_DEB_CXXFLAGS} ${KRV_DEB_LDFLAGS}")
endif()
