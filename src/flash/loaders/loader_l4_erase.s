@ SPDX-License-Identifier: MIT
@ Page erase routine for the L4, G0, G4 and WB/WL controllers: runs of pages, each page by
@ CR = PER | PNB | BKER, then the same with STRT, and a wait until BSY, BSY2 and CFGBSY are
@ clear. Runs from SRAM on any Cortex-M (Thumb-1 instructions only, no stack), so that the
@ pages of a write cost the host one start and one wait instead of commands for every page.
@
@ The host writes the routine with its parameters after the code and starts the core at its
@ first instruction; nothing else is set up in the core:
@   +0  address of the status register SR (CR follows it)
@   +4  SR's error bits
@   +8  result, which the host sets to 0xFFFFFFFF: 0 once every page is erased, or the SR
@       whose error bit stopped the routine
@   +12 with an error: the CR value of the page whose erase failed
@   +16 runs of pages, two words each: the CR value of the run's first page (PER, its PNB and
@       BKER) and the number of pages (consecutive PNBs); a run of 0 pages ends the list
@ Out: BKPT. At the end CR is 0; after an error it still selects the page that failed.
@ The routine keeps r0-r6 as it found them in its own words before its parameters and puts
@ them back at its end (the F0/F1/F3 and F2/F4/F7 loaders not after an error, where r1 tells
@ what failed): with the host's r7, PC and xPSR the core is as it was.
        .syntax unified
        .thumb
        .text
        .global loader_l4_erase
        .thumb_func
loader_l4_erase:
        adr     r7, saved
        stmia   r7!, {r0, r1, r2, r3, r4, r5, r6}
        ldm     r7!, {r3, r4}   @ SR, the error bits
        adds    r7, #8          @ the first run
        movs    r2, #1
        lsls    r2, r2, #16     @ STRT
run:    ldm     r7!, {r0, r1}   @ CR of the run's first page, its page count
        cmp     r1, #0
        beq     end
page:   str     r0, [r3, #4]    @ CR selects the page
        movs    r6, r0
        orrs    r6, r2
        str     r6, [r3, #4]    @ STRT: the page's erase starts
busy:   ldr     r5, [r3]
        lsrs    r6, r5, #16
        lsls    r6, r6, #29     @ BSY, BSY2, CFGBSY
        bne     busy
        tst     r5, r4
        bne     fail            @ an error bit: r5 holds SR, r0 the page's CR
        adds    r0, #8          @ the next page: PNB + 1
        subs    r1, #1
        bne     page
        b       run
end:    movs    r5, #0
        str     r5, [r3, #4]    @ CR idle
fail:   adr     r7, params
        str     r5, [r7, #8]
        str     r0, [r7, #12]
        adr     r7, saved
        ldm     r7!, {r0, r1, r2, r3, r4, r5, r6}
        bkpt    #0
        .align  2
saved:  .space  28              @ r0-r6 from the start
params:
