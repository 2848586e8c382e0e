@ SPDX-License-Identifier: MIT
@ Test firmware: from reset it stores the marker 0xC0FFEE42 at 0x20000800 and spins, so that
@ a dump of SRAM shows that the core started from this image's vector table.
        .syntax unified
        .cpu    cortex-m3
        .thumb
        .text
vectors:
        .word   0x20001000          @ initial stack pointer
        .word   reset               @ reset vector (a Thumb function: bit 0 set)
        .global reset
        .thumb_func
reset:  ldr     r0, =0x20000800
        ldr     r1, =0xC0FFEE42
        str     r1, [r0]
spin:   b       spin
        .ltorg
