@ SPDX-License-Identifier: MIT
@ Small programs for the executing core, at fixed offsets from the start of flash so that the
@ tests can start them by setting the PC. Linked at 0x08000000.
        .syntax unified
        .thumb

        .section .text
        .org 0x000
vectors:
        .word 0x20001000                @ initial main stack pointer
        .word registers + 1             @ reset: the register program
        .word nmi + 1                   @ NMI: returns at once

@ 0x0C0: the NMI handler (the system control space writes below pend an NMI).
        .org 0x0C0
nmi:
        bx      lr

@ 0x100: known values in registers and SRAM, then a breakpoint.
        .org 0x100
registers:
        movs    r0, #0x11
        movs    r1, #0x22
        adds    r2, r0, r1              @ 0x33
        ldr     r3, =0x20000100
        str     r2, [r3]
        ldr     r4, [r3]                @ 0x33 again, from SRAM
        push    {r0, r1}                @ sp 0x20000ff8
        mov     r5, sp
        movw    r6, #0xBEEF
        movt    r6, #0xDEAD
        bkpt    #0x42
        b       .
        .ltorg

@ 0x200: an endless loop that counts in r0.
        .org 0x200
spin:
        adds    r0, #1
        b       spin

@ 0x300: straight-line code for a breakpoint on the third instruction (0x304).
        .org 0x300
straight:
        movs    r0, #1
        movs    r1, #2
        movs    r2, #3
        movs    r3, #4
        bkpt    #0
        b       .

@ 0x400: a jump into unmapped memory.
        .org 0x400
wild_jump:
        ldr     r0, =0x60000001
        bx      r0
        .ltorg

@ 0x420: a load from unmapped memory.
        .org 0x420
bad_load:
        ldr     r0, =0x70000000
        ldr     r1, [r0]
        b       .
        .ltorg

@ 0x440: an undefined instruction.
        .org 0x440
undefined:
        movs    r0, #7
        udf     #0
        b       .

@ 0x460: the program requests a system reset through AIRCR.
        .org 0x460
self_reset:
        ldr     r0, =0xE000ED0C
        ldr     r1, =0x05FA0004
        str     r1, [r0]
        dsb
        b       .
        .ltorg

@ 0x480: a word store into flash, which the page-family controller answers with a bus error.
        .org 0x480
flash_word_store:
        ldr     r0, =0x08010000
        str     r0, [r0]
        b       .
        .ltorg

@ 0x4A0: ones into every word of the system control space, then a breakpoint.
        .org 0x4A0
scs_writes:
        ldr     r0, =0xE000E000
        ldr     r2, =0xE000F000
        movs    r1, #0
        mvns    r1, r1
1:      str     r1, [r0]
        adds    r0, #4
        cmp     r0, r2
        bne     1b
        bkpt    #2
        b       .
        .ltorg

@ 0x500: programs the half-word at 0x08010000 through the page-family flash controller,
@ then tries to program it again with another value (refused: not erased), and ends with
@ r4 = the half-word read back, r5 = the status register after the second attempt.
        .org 0x500
program_flash:
        ldr     r0, =0x40022000         @ flash controller
        ldr     r1, =0x45670123
        str     r1, [r0, #4]            @ KEYR
        ldr     r1, =0xCDEF89AB
        str     r1, [r0, #4]
        movs    r1, #1
        str     r1, [r0, #0x10]         @ CR = PG
        ldr     r2, =0x08010000
        ldr     r3, =0x1234
        strh    r3, [r2]
1:      ldr     r1, [r0, #0x0C]         @ SR: wait while BSY
        lsls    r1, r1, #31
        bne     1b
        movs    r1, #0x34               @ clear EOP, PGERR, WRPRTERR
        str     r1, [r0, #0x0C]
        ldr     r3, =0x5678
        strh    r3, [r2]
2:      ldr     r1, [r0, #0x0C]
        lsls    r6, r1, #31
        bne     2b
        ldr     r5, [r0, #0x0C]
        ldrh    r4, [r2]
        bkpt    #1
        b       .
        .ltorg

@ 0x600: an endless loop whose block stores its count to SRAM and loads it back between two
@ counts: halted before any of its instructions, r0, r1, r2 and the word tell where it was.
        .org 0x600
store_spin:
        ldr     r3, =0x20000200
        movs    r0, #0
        movs    r1, #0
        str     r0, [r3]
1:      adds    r0, #1                  @ 0x608
        str     r0, [r3]
        ldr     r2, [r3]
        adds    r1, #1
        b       1b
        .ltorg

@ 0x700: a jump into the system region (0xE0000000 and up), which never executes.
        .org 0x700
system_jump:
        ldr     r0, =0xE0000001
        bx      r0
        .ltorg

@ 0x720: loads through a null pointer, which on a chip that boots from flash read the vector
@ table through the boot alias at 0: r0 the initial stack pointer, r2 the reset vector's low
@ half-word; then a breakpoint.
        .org 0x720
null_reads:
        movs    r1, #0
        ldr     r0, [r1]
        ldrh    r2, [r1, #4]
        bkpt    #3
        b       .

@ 0x740: run at its boot alias (0x740). Calls `patched` there (the call is PC-relative, so it
@ stays in the alias), programs the routine's first half-word to 0 (MOVS r0, r0) at the
@ flash's own address and calls it again; then programs the erased half-word `blank` through
@ the alias. All through the page-family flash controller. Ends with r4 = what the first call
@ left in r5 (0xFF), r5 = what the second left (7: the new code ran), r2 = blank's address at
@ the alias, r6 = the half-word read back there (0x1234).
        .org 0x740
alias_patch:
        ldr     r0, =0x40022000         @ flash controller
        ldr     r1, =0x45670123
        str     r1, [r0, #4]            @ KEYR
        ldr     r1, =0xCDEF89AB
        str     r1, [r0, #4]
        movs    r1, #1
        str     r1, [r0, #0x10]         @ CR = PG
        movs    r5, #0
        bl      patched
        mov     r4, r5
        ldr     r2, =patched
        movs    r3, #0
        strh    r3, [r2]
        bl      wait_idle
        movs    r5, #7
        bl      patched
        ldr     r2, =blank - 0x08000000
        ldr     r3, =0x1234
        strh    r3, [r2]
        bl      wait_idle
        ldrh    r6, [r2]
        bkpt    #4
        b       .
wait_idle:
        ldr     r1, [r0, #0x0C]         @ SR: wait while BSY
        lsls    r1, r1, #31
        bne     wait_idle
        bx      lr
patched:
        movs    r5, #0xFF
        bx      lr
        .ltorg
        .balign 4
blank:
        .hword  0xFFFF                  @ as erased
