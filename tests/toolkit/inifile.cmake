# TIniFile: the profile file reader and writer. Until the toolkit library lists IniFile.cpp, the
# test compiles it itself.
get_target_property(_krv_toolkit_sources krv_toolkit SOURCES)
list(FILTER _krv_toolkit_sources INCLUDE REGEX "(^|/)IniFile\\.cpp$")
set(_krv_inifile_sources test_inifile.cpp)
if(NOT _krv_toolkit_sources)
    list(APPEND _krv_inifile_sources ${PROJECT_SOURCE_DIR}/toolkit/IniFile.cpp)
endif()
krv_add_test(test_inifile SOURCES ${_krv_inifile_sources} LIBS krv_toolkit LABELS toolkit)
