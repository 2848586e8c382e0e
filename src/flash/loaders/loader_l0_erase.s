@ SPDX-License-Identifier: MIT
@ Page erase routine for the L0/L1 PECR interface: a word store into each page of a run,
@ each after the erase before it has ended. Runs from SRAM on any Cortex-M (Thumb-1
@ instructions only, no stack), so that a run of pages costs the host one start and one wait
@ instead of a command per page.
@
@ In:  r0 = first page, r1 = end of the run (exclusive), r2 = page size, r3 = address of the
@      status register SR, r4 = its error bits. The host has set PECR to ERASE|PROG.
@ Out: BKPT at the end; r0 = the page after the last one erased, or the page whose erase
@      set an error bit, with that SR in r5.
        .syntax unified
        .thumb
        .text
        .global loader_l0_erase
        .thumb_func
loader_l0_erase:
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
done:   bkpt    #0
