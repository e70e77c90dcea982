# find_package(VelmorUpdater CONFIG) with this package's directory in
# CMAKE_PREFIX_PATH (or VelmorUpdater_DIR set to this file's directory):
#   VelmorUpdater::update_queue  the queue writer's headers (C++17)
#   VelmorUpdater::velmor-queue  the queue checker for this build machine:
#                                Linux x86-64, else Windows x64 or x86
#   VelmorUpdater_PROGRAM_DIR    the updaters for the target's architecture
get_filename_component(_velmor_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT TARGET VelmorUpdater::update_queue)
  add_library(VelmorUpdater::update_queue INTERFACE IMPORTED)
  set_target_properties(VelmorUpdater::update_queue PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_velmor_root}/include"
    INTERFACE_COMPILE_FEATURES cxx_std_17)
endif()

if(CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(_velmor_checker "${_velmor_root}/linux/velmor-queue")
elseif(CMAKE_HOST_WIN32 AND CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "64")
  set(_velmor_checker "${_velmor_root}/x64/velmor-queue.exe")
elseif(CMAKE_HOST_WIN32)
  set(_velmor_checker "${_velmor_root}/x86/velmor-queue.exe")
endif()
if(DEFINED _velmor_checker AND NOT TARGET VelmorUpdater::velmor-queue)
  add_executable(VelmorUpdater::velmor-queue IMPORTED)
  set_target_properties(VelmorUpdater::velmor-queue PROPERTIES IMPORTED_LOCATION "${_velmor_checker}")
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VelmorUpdater_PROGRAM_DIR "${_velmor_root}/x86")
else()
  set(VelmorUpdater_PROGRAM_DIR "${_velmor_root}/x64")
endif()
unset(_velmor_checker)
unset(_velmor_root)
