/* SPDX-License-Identifier: MIT */
/* Code in flash; two words at the start of SRAM, where a flash loader would put its code. */
ENTRY(reset)
SECTIONS
{
  .text 0x08000000 : { KEEP(*(.vectors)) *(.text*) }
  .ramcode 0x20000000 : { *(.ramcode) }
}
