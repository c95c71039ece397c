# AddressSanitizer with UndefinedBehaviorSanitizer for every target, the plug-in module included.
# Any finding stops the program (no recovery), and misaligned accesses count as findings.
option(VELMOR_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(VELMOR_SANITIZE_FLAGS -fsanitize=address,undefined -fsanitize=alignment
                          -fno-sanitize-recover=all -fno-omit-frame-pointer)

if(VELMOR_SANITIZE)
  if(MSVC)
    message(FATAL_ERROR "VELMOR_SANITIZE needs g++ or clang")
  endif()
  add_compile_options(${VELMOR_SANITIZE_FLAGS} -g)
  add_link_options(${VELMOR_SANITIZE_FLAGS})
endif()

# Whether a shared module may be linked with -Wl,--no-undefined. clang links the sanitizer
# runtimes into executables only and leaves a module's references to them for the host
# executable to satisfy when it loads the module; g++ links the shared runtimes into both.
if(VELMOR_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VELMOR_MODULE_NO_UNDEFINED OFF)
else()
  set(VELMOR_MODULE_NO_UNDEFINED ON)
endif()
