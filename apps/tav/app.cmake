# tav_handlers: the application's handlers (page commands, engine events and their queue, session
# end, recent list, transfers, update check) without the window system, so that tests run them
# against a stand-in of the shell.
if(TARGET tav_handlers)
  return()
endif()
add_library(tav_handlers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/held_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lifecycle_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/operator_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_end.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_push.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_check.cpp)
# The version, written once in the top CMakeLists.txt, as a header.
set(TAV_VERSION_DIR ${CMAKE_BINARY_DIR}/generated/tav)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tav_version.h.in ${TAV_VERSION_DIR}/tav_version.h @ONLY)
target_include_directories(tav_handlers PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${TAV_VERSION_DIR})
target_link_libraries(tav_handlers PUBLIC tav_engine Threads::Threads)
