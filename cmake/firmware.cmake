# SPDX-License-Identifier: MIT
# corvek_add_test_firmware(<name> SOURCES <file.s|file.c>... [CPU <cpu>] [ADDRESS <addr>]
#                          [LINKER_SCRIPT <file>] [CFLAGS <flag>...])
#
# Builds target code for the emulated chip at build time with Debian's arm-none-eabi tools:
# assembly with arm-none-eabi-as, C with arm-none-eabi-gcc (freestanding, no C library),
# linked by arm-none-eabi-ld with .text at ADDRESS (default 0x08000000, the start of flash;
# 0x20000000 for code that runs from SRAM) or by the given linker script, then turned into a
# raw image by arm-none-eabi-objcopy. CPU defaults to cortex-m3. CFLAGS go to the C compiler
# after its own flags (e.g. -g -Og for a debugger's line and variable information).
#
# Makes the target <name> with the files <name>.elf and <name>.bin in the current binary
# folder, and sets <name>_BIN and <name>_ELF to their paths in the caller's scope. A test
# that loads the image: add_dependencies(<test> <name>) and pass ${<name>_BIN} in, e.g. as a
# compile definition.
find_program(CORVEK_ARM_AS arm-none-eabi-as)
find_program(CORVEK_ARM_GCC arm-none-eabi-gcc)
find_program(CORVEK_ARM_LD arm-none-eabi-ld)
find_program(CORVEK_ARM_OBJCOPY arm-none-eabi-objcopy)

function(corvek_add_test_firmware name)
  cmake_parse_arguments(PARSE_ARGV 1 FW "" "CPU;ADDRESS;LINKER_SCRIPT" "SOURCES;CFLAGS")
  if(NOT FW_SOURCES)
    message(FATAL_ERROR "corvek_add_test_firmware(${name}): no SOURCES")
  endif()
  if(NOT CORVEK_ARM_AS OR NOT CORVEK_ARM_LD OR NOT CORVEK_ARM_OBJCOPY)
    message(FATAL_ERROR "corvek_add_test_firmware(${name}): arm-none-eabi binutils not found "
      "(Debian package binutils-arm-none-eabi)")
  endif()
  if(NOT FW_CPU)
    set(FW_CPU cortex-m3)
  endif()
  if(NOT FW_ADDRESS)
    set(FW_ADDRESS 0x08000000)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.fw)
  set(objects "")
  foreach(source IN LISTS FW_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME_WE)
    get_filename_component(ext ${source} LAST_EXT)
    set(object ${dir}/${stem}.o)
    if(ext STREQUAL ".c")
      if(NOT CORVEK_ARM_GCC)
        message(FATAL_ERROR "corvek_add_test_firmware(${name}): arm-none-eabi-gcc not found "
          "(Debian package gcc-arm-none-eabi)")
      endif()
      add_custom_command(OUTPUT ${object}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${CORVEK_ARM_GCC} -mcpu=${FW_CPU} -mthumb -Os -ffreestanding -nostdlib
          -fno-builtin -Wall ${FW_CFLAGS} -c ${path} -o ${object}
        DEPENDS ${path} VERBATIM)
    else()
      add_custom_command(OUTPUT ${object}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${CORVEK_ARM_AS} -mcpu=${FW_CPU} -mthumb ${path} -o ${object}
        DEPENDS ${path} VERBATIM)
    endif()
    list(APPEND objects ${object})
  endforeach()
  if(FW_LINKER_SCRIPT)
    get_filename_component(script ${FW_LINKER_SCRIPT} ABSOLUTE)
    set(layout -T ${script})
    set(layout_depends ${script})
  else()
    set(layout -Ttext=${FW_ADDRESS} -e 0)
    set(layout_depends "")
  endif()
  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  add_custom_command(OUTPUT ${elf} ${bin}
    COMMAND ${CORVEK_ARM_LD} ${layout} ${objects} -o ${elf}
    COMMAND ${CORVEK_ARM_OBJCOPY} -O binary ${elf} ${bin}
    DEPENDS ${objects} ${layout_depends} VERBATIM)
  add_custom_target(${name} DEPENDS ${elf} ${bin})
  set(${name}_BIN ${bin} PARENT_SCOPE)
  set(${name}_ELF ${elf} PARENT_SCOPE)
endfunction()

# corvek_add_newlib_firmware(<name> SOURCES <.c>... LINKER_SCRIPT <ld>): C firmware linked by
# arm-none-eabi-gcc against Debian's newlib (libnewlib-arm-none-eabi) with its semihosting
# system calls (rdimon), as users build theirs: printf, stdin and exit go through BKPT 0xAB.
# Sets <name>_ELF and <name>_BIN; nothing when newlib is not installed.
function(corvek_add_newlib_firmware name)
  cmake_parse_arguments(PARSE_ARGV 1 FW "" "LINKER_SCRIPT" "SOURCES")
  if(NOT CORVEK_ARM_GCC OR NOT CORVEK_ARM_OBJCOPY)
    return()
  endif()
  execute_process(COMMAND ${CORVEK_ARM_GCC} -print-file-name=rdimon.specs
    OUTPUT_VARIABLE specs OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${specs}")
    message(STATUS "${name}: newlib for arm-none-eabi missing (libnewlib-arm-none-eabi)")
    return()
  endif()
  set(sources "")
  foreach(source IN LISTS FW_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    list(APPEND sources ${path})
  endforeach()
  get_filename_component(script ${FW_LINKER_SCRIPT} ABSOLUTE)
  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  add_custom_command(OUTPUT ${elf} ${bin}
    COMMAND ${CORVEK_ARM_GCC} -mcpu=cortex-m3 -mthumb -g -Og -Wall -Wextra -Werror
      --specs=nano.specs --specs=rdimon.specs -nostartfiles -T ${script} ${sources} -o ${elf}
    COMMAND ${CORVEK_ARM_OBJCOPY} -O binary ${elf} ${bin}
    DEPENDS ${sources} ${script} VERBATIM)
  add_custom_target(${name} DEPENDS ${elf} ${bin})
  set(${name}_BIN ${bin} PARENT_SCOPE)
  set(${name}_ELF ${elf} PARENT_SCOPE)
endfunction()
