@ SPDX-License-Identifier: MIT
@ Page erase routine for the L0/L1 PECR interface: a word store into each page of a run,
@ each after the erase before it has ended. Runs from SRAM on any Cortex-M (Thumb-1
@ instructions only, no stack), so that a run of pages costs the host one start and one wait
@ instead of a command per page.
@
@ In:  the words after the code, which the host writes with it: +0 first page, +4 end of the
@      run (exclusive), +8 page size, +12 address of the status register SR, +16 its error
@      bits; the core starts at the first instruction. The host has set PECR to ERASE|PROG.
@ Out: BKPT at the end; +20 = the page after the last one erased, or the page whose erase
@      set an error bit, with that SR in +24 (the host sets +20 to 0 to tell a routine that
@      has not ended).
@ The routine keeps r0-r6 as it found them in its own words before its parameters and puts
@ them back at its end (the F0/F1/F3 and F2/F4/F7 loaders not after an error, where r1 tells
@ what failed): with the host's r7, PC and xPSR the core is as it was.
        .syntax unified
        .thumb
        .text
        .global loader_l0_erase
        .thumb_func
loader_l0_erase:
        adr     r7, saved
        stmia   r7!, {r0, r1, r2, r3, r4, r5, r6}
        ldm     r7!, {r0, r1, r2, r3, r4}
page:   movs    r5, #0
        str     r5, [r0]        @ starts the page's erase
busy:   ldr     r5, [r3]
        movs    r6, #0x01       @ BSY
        tst     r5, r6
        bne     busy
        tst     r5, r4
        bne     done            @ an error bit: r0 names the page
        adds    r0, r0, r2
        cmp     r0, r1
        blo     page
done:   str     r0, [r7]        @ where it stopped
        str     r5, [r7, #4]    @ and the last SR
        adr     r7, saved
        ldm     r7!, {r0, r1, r2, r3, r4, r5, r6}
        bkpt    #0
        .align  2
saved:  .space  28              @ r0-r6 from the start
params:
