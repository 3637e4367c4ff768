# Helpers shared by every directory of the tree.
find_package(Threads REQUIRED)

set(KOVREL_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

# Library code sees the public and internal headers and the generated ones,
# nothing else: a module that reaches into platform/ or another module's
# directory fails to compile.  The frame, the host layer and the tests, which
# do reach into platform/, add the source root themselves.
add_library(kovrel_headers INTERFACE)
target_include_directories(kovrel_headers INTERFACE
  ${CMAKE_SOURCE_DIR}/include
  ${KOVREL_GEN_DIR}/include)

# kovrel_module(<name> SOURCES <sorted list>)
# One object library per module; its objects go into the kovrel archive.
function(kovrel_module name)
  cmake_parse_arguments(M "" "" "SOURCES" ${ARGN})
  add_library(${name} OBJECT ${M_SOURCES})
  target_link_libraries(${name} PUBLIC kovrel_headers)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KOVREL_LIB_CXX_FLAGS}>)
  set_property(GLOBAL APPEND PROPERTY KOVREL_MODULES ${name})
endfunction()

# kovrel_altivec_sources(<file>...): these files hold AltiVec code paths.
# In the PowerPC build (where KOVREL_HAVE_ALTIVEC is defined everywhere)
# they alone are compiled for AltiVec: with the vector flags everywhere the
# compiler would use vector registers in any code and a G3 would stop at the
# first one.  Code in them runs only when the capability word has
# KOVREL_PPC_ALTIVEC.
function(kovrel_altivec_sources)
  if(KOVREL_TARGET_PPC)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES COMPILE_OPTIONS "-mcpu=7450;-maltivec;-mabi=altivec")
  endif()
endfunction()
