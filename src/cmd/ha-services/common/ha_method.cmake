# The shared part of the framework types' method programs; included by
# each type's directory, built once.
if(NOT TARGET hamethod)
  add_library(hamethod STATIC ${CMAKE_CURRENT_LIST_DIR}/ha_method.cc)
  target_include_directories(hamethod PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(hamethod PUBLIC rmx)
endif()
