@ SPDX-License-Identifier: MIT
@ Firmware with a section that lives in SRAM and is loaded there directly (its load address
@ is its run address): GDB writes it with memory writes before it programs the flash.
        .syntax unified
        .thumb
        .section .vectors, "a"
        .word   0x20001000              @ initial SP
        .word   reset + 1               @ reset vector (Thumb)
        .text
        .global reset
        .thumb_func
reset:  b       reset
        .section .ramcode, "aw"
        .word   0xdeadbeef, 0x12345678
