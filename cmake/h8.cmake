# Test programs for the H8 emulator, built with the cross toolchain of the
# Debian packages binutils-h8300-hms and gcc-h8300-hms. Programs are flat
# binaries (objcopy -O binary) that the tests load into a flat test bus.
#
# h8_asm_program(NAME SOURCE file.s [H8S] [ORIGIN addr] [DEPENDS file ...])
#   Assembles file.s (which names its CPU with .h8300h or .h8300s; .include
#   finds files beside it), links it at ORIGIN (default 0) and writes
#   ${H8_PROGRAM_DIR}/NAME.bin. DEPENDS names the files it includes.
# h8_c_program(NAME SOURCES a.c ... [H8S] [FLAGS ...])
#   Compiles freestanding C with h8300-hms-gcc (-mh -mint32, or -ms with H8S;
#   FLAGS default to -O2), links it with our crt0, linker script and 32-bit
#   multiply/divide helpers (the packaged libgcc.a is built for the plain
#   H8/300 only and cannot be linked into these modes) and -lgcc, and writes
#   ${H8_PROGRAM_DIR}/NAME.bin.
# h8_programs_for(TARGET NAME ...)
#   Makes TARGET (a test binary) depend on the named programs.
#
# Programs are built only for tests: nothing is done in the fuzz build or
# when the toolchain is missing (H8_TOOLCHAIN_FOUND is then false and the
# tests that need programs skip with a message).

find_program(H8_AS h8300-hms-as)
find_program(H8_LD h8300-hms-ld)
find_program(H8_OBJCOPY h8300-hms-objcopy)
find_program(H8_OBJDUMP h8300-hms-objdump)
find_program(H8_GCC h8300-hms-gcc)
if(H8_AS AND H8_LD AND H8_OBJCOPY AND NOT PELORIN_FUZZ)
  set(H8_TOOLCHAIN_FOUND TRUE)
else()
  set(H8_TOOLCHAIN_FOUND FALSE)
endif()
if(H8_TOOLCHAIN_FOUND AND H8_GCC)
  set(H8_GCC_FOUND TRUE)
else()
  set(H8_GCC_FOUND FALSE)
endif()
set(H8_PROGRAM_DIR "${CMAKE_BINARY_DIR}/h8programs")
set(H8_SUPPORT_DIR "${CMAKE_CURRENT_LIST_DIR}/../testdata/h8")

function(h8_asm_program name)
  cmake_parse_arguments(A "H8S" "SOURCE;ORIGIN" "DEPENDS" ${ARGN})
  if(NOT H8_TOOLCHAIN_FOUND)
    return()
  endif()
  if(NOT A_ORIGIN)
    set(A_ORIGIN 0)
  endif()
  set(emul h8300h)
  if(A_H8S)
    set(emul h8300s)
  endif()
  get_filename_component(src "${A_SOURCE}" ABSOLUTE)
  get_filename_component(srcdir "${src}" DIRECTORY)
  set(obj "${H8_PROGRAM_DIR}/${name}.o")
  set(elf "${H8_PROGRAM_DIR}/${name}.coff")
  set(bin "${H8_PROGRAM_DIR}/${name}.bin")
  add_custom_command(OUTPUT "${bin}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${H8_PROGRAM_DIR}"
    COMMAND ${H8_AS} -I "${srcdir}" -o "${obj}" "${src}"
    COMMAND ${H8_LD} -m ${emul} -Ttext=${A_ORIGIN} -e 0 -o "${elf}" "${obj}"
    COMMAND ${H8_OBJCOPY} -O binary "${elf}" "${bin}"
    DEPENDS "${src}" ${A_DEPENDS}
    COMMENT "h8: assembling ${name}"
    VERBATIM)
  add_custom_target(h8prog_${name} DEPENDS "${bin}")
endfunction()

function(h8_c_program name)
  cmake_parse_arguments(A "H8S" "" "SOURCES;FLAGS" ${ARGN})
  if(NOT H8_GCC_FOUND)
    return()
  endif()
  if(NOT A_FLAGS)
    set(A_FLAGS -O2)
  endif()
  set(mode -mh -mint32)
  set(crt0 "${H8_SUPPORT_DIR}/crt0_h.s")
  if(A_H8S)
    set(mode -ms)
    set(crt0 "${H8_SUPPORT_DIR}/crt0_s.s")
  endif()
  set(srcs)
  foreach(s IN LISTS A_SOURCES)
    get_filename_component(abs "${s}" ABSOLUTE)
    list(APPEND srcs "${abs}")
  endforeach()
  set(elf "${H8_PROGRAM_DIR}/${name}.coff")
  set(bin "${H8_PROGRAM_DIR}/${name}.bin")
  add_custom_command(OUTPUT "${bin}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${H8_PROGRAM_DIR}"
    # --no-warn-mismatch: with a linker script, ld 2.16.1 marks the output
    # plain H8/300 and warns for every H8/300H or H8S input; the flat binary
    # is not affected.
    COMMAND ${H8_GCC} ${mode} ${A_FLAGS} -ffreestanding -nostdlib -nostartfiles -Wl,--no-warn-mismatch
            -T "${H8_SUPPORT_DIR}/h8.ld" -o "${elf}" "${crt0}" ${srcs} "${H8_SUPPORT_DIR}/h8support.c" -lgcc
    COMMAND ${H8_OBJCOPY} -O binary "${elf}" "${bin}"
    DEPENDS ${srcs} "${crt0}" "${H8_SUPPORT_DIR}/h8.ld" "${H8_SUPPORT_DIR}/h8support.c"
    COMMENT "h8: compiling ${name}"
    VERBATIM)
  add_custom_target(h8prog_${name} DEPENDS "${bin}")
endfunction()

function(h8_programs_for target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(p IN LISTS ARGN)
    if(TARGET h8prog_${p})
      add_dependencies(${target} h8prog_${p})
    endif()
  endforeach()
endfunction()
