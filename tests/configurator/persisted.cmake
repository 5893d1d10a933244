# The configurator's saved connection choices, on real widgets. Until the libraries list
# PersistedSettings.cpp and IniFile.cpp, the test compiles them itself and needs only the toolkit.
get_target_property(_krv_configurator_sources krv_configurator SOURCES)
get_target_property(_krv_toolkit_sources krv_toolkit SOURCES)
list(FILTER _krv_configurator_sources INCLUDE REGEX "(^|/)PersistedSettings\\.cpp$")
list(FILTER _krv_toolkit_sources INCLUDE REGEX "(^|/)IniFile\\.cpp$")
if(_krv_configurator_sources)
    krv_add_test(test_persisted_settings SOURCES test_persisted_settings.cpp
                 LIBS krv_configurator LABELS configurator)
else()
    set(_krv_persisted_sources test_persisted_settings.cpp
        ${PROJECT_SOURCE_DIR}/configurator/PersistedSettings.cpp)
    if(NOT _krv_toolkit_sources)
        list(APPEND _krv_persisted_sources ${PROJECT_SOURCE_DIR}/toolkit/IniFile.cpp)
    endif()
    krv_add_test(test_persisted_settings SOURCES ${_krv_persisted_sources}
                 LIBS krv_toolkit LABELS configurator)
    target_include_directories(test_persisted_settings PRIVATE ${PROJECT_SOURCE_DIR}/configurator)
endif()
