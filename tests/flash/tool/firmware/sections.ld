/* SPDX-License-Identifier: MIT */
/* Code and constants in flash; initialised data run in SRAM, loaded from flash after them. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 128K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 20K
}
ENTRY(reset_handler)
SECTIONS
{
  .text : {
    KEEP(*(.vectors))
    *(.text*)
  } > FLASH
  .rodata : ALIGN(4) {
    *(.rodata*)
  } > FLASH
  .data : ALIGN(4) {
    __data_start = .;
    *(.data*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);
  .bss (NOLOAD) : { *(.bss*) *(COMMON) } > RAM
  /DISCARD/ : { *(.ARM.exidx*) }
  __stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
