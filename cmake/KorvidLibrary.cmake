# Helpers shared by every target of the tree: warning and sanitizer flags,
# the library definition with install rules and a pkg-config file, and the
# check that every public header compiles alone as C11 and as C++20.

set(KORVID_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

if(KORVID_SANITIZE AND KORVID_TSAN)
  message(FATAL_ERROR "KORVID_SANITIZE and KORVID_TSAN cannot be combined")
endif()
if(KORVID_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(KORVID_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

function(korvid_target_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
  if(KORVID_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The build configuration line that the banner and every library report:
# the build settings, then one flag per outside library that a framework
# library links (korvid_add_library marks them), in the order of
# KorvidDeps.cmake. Written by korvid_write_configuration once every library
# is defined.
function(korvid_write_configuration)
  set(config "--build-type=${CMAKE_BUILD_TYPE}")
  if(KORVID_SANITIZE)
    string(APPEND config " --enable-sanitizers")
  endif()
  if(BUILD_SHARED_LIBS)
    string(APPEND config " --enable-shared")
  else()
    string(APPEND config " --enable-static")
  endif()
  string(APPEND config " --enable-gpl --enable-version3")
  get_property(outside GLOBAL PROPERTY KORVID_OUTSIDE_TARGETS)
  foreach(t IN LISTS outside)
    get_property(linked TARGET ${t} PROPERTY KORVID_LINKED)
    if(linked)
      get_property(flag TARGET ${t} PROPERTY KORVID_CONFIGURE_FLAG)
      string(APPEND config " ${flag}")
    endif()
  endforeach()
  set(KORVID_CONFIGURATION "${config}")
  set(KORVID_CONFIGURATION "${config}" PARENT_SCOPE)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/korvid_config.h.in ${KORVID_GENERATED_DIR}/korvid_config.h @ONLY)
endfunction()

set_property(GLOBAL PROPERTY KORVID_PUBLIC_HEADERS "")

# korvid_add_library(<name> VERSION <x.y.z> DESCRIPTION <text>
#                    SOURCES <files> HEADERS <public headers>
#                    DEPENDS <project libraries> LINK <outside targets>
#                    PC_REQUIRES <pkg-config modules> PC_LIBS <plain -l flags>)
function(korvid_add_library name)
  cmake_parse_arguments(A "" "VERSION;DESCRIPTION" "SOURCES;HEADERS;DEPENDS;LINK;PC_REQUIRES;PC_LIBS" ${ARGN})
  add_library(${name} ${A_SOURCES} ${A_HEADERS})
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${KORVID_GENERATED_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPENDS} PRIVATE ${A_LINK} Threads::Threads m)
  foreach(t IN LISTS A_LINK)
    if(TARGET ${t})
      get_property(flag TARGET ${t} PROPERTY KORVID_CONFIGURE_FLAG)
      if(flag)
        set_property(TARGET ${t} PROPERTY KORVID_LINKED TRUE)
      endif()
    endif()
  endforeach()
  string(REPLACE "." ";" vparts ${A_VERSION})
  list(GET vparts 0 vmajor)
  set_target_properties(${name} PROPERTIES VERSION ${A_VERSION} SOVERSION ${vmajor})
  korvid_target_flags(${name})
  install(TARGETS ${name}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${A_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lib${name})
  foreach(h IN LISTS A_HEADERS)
    set_property(GLOBAL APPEND PROPERTY KORVID_PUBLIC_HEADERS lib${name}/${h})
  endforeach()

  # pkg-config: a static library carries everything it needs in Libs and
  # Requires, so that `pkg-config --cflags --libs` alone links a program.
  set(PC_NAME lib${name})
  set(PC_DESCRIPTION "${A_DESCRIPTION}")
  set(PC_VERSION ${A_VERSION})
  set(req "")
  foreach(d IN LISTS A_DEPENDS)
    list(APPEND req lib${d})
  endforeach()
  list(APPEND req ${A_PC_REQUIRES})
  list(JOIN req ", " req)
  set(libs "${A_PC_LIBS} -lm -pthread")
  if(BUILD_SHARED_LIBS)
    set(PC_REQUIRES "")
    set(PC_REQUIRES_PRIVATE "${req}")
    set(PC_LIBS "-L\${libdir} -l${name}")
    set(PC_LIBS_PRIVATE "${libs} -lstdc++")
  else()
    set(PC_REQUIRES "${req}")
    set(PC_REQUIRES_PRIVATE "")
    set(PC_LIBS "-L\${libdir} -l${name} ${libs} -lstdc++")
    set(PC_LIBS_PRIVATE "")
  endif()
  # The prefix is found from the .pc file's own place, so an install under
  # any --prefix (or a copied tree) stays usable.
  file(RELATIVE_PATH PC_RELATIVE_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
  string(REGEX REPLACE "/$" "" PC_RELATIVE_PREFIX "${PC_RELATIVE_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/lib${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/lib${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# Every public header must stand alone, in C11 with -pedantic and in C++20.
function(korvid_add_header_checks)
  get_property(headers GLOBAL PROPERTY KORVID_PUBLIC_HEADERS)
  set(csrcs "")
  set(cxxsrcs "")
  foreach(h IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${h} id)
    set(c ${PROJECT_BINARY_DIR}/header_checks/${id}.c)
    set(cxx ${PROJECT_BINARY_DIR}/header_checks/${id}.cpp)
    file(CONFIGURE OUTPUT ${c} CONTENT "#include \"${h}\"\n#include \"${h}\"\nint korvid_hc_${id};\n")
    file(CONFIGURE OUTPUT ${cxx} CONTENT "#include \"${h}\"\n#include \"${h}\"\nint korvid_hcxx_${id};\n")
    list(APPEND csrcs ${c})
    list(APPEND cxxsrcs ${cxx})
  endforeach()
  if(csrcs)
    add_library(korvid_header_checks OBJECT ${csrcs} ${cxxsrcs})
    target_include_directories(korvid_header_checks PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(korvid_header_checks PRIVATE -Wall -Wextra -Werror
      $<$<COMPILE_LANGUAGE:C>:-std=c11 -pedantic>)
  endif()
endfunction()
