# SPDX-License-Identifier: MIT
# Warnings for every target of the project; -Werror is left to CI-like builds via VELMOR_WERROR.
option(VELMOR_WERROR "Treat warnings as errors" OFF)

function(velmor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wnon-virtual-dtor -Wold-style-cast
                                           -Wcast-align -Woverloaded-virtual)
  if(VELMOR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
