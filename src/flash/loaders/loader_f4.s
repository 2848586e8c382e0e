@ SPDX-License-Identifier: MIT
@ Flash programming loader for the F2/F4/F7 controllers: word stores while CR.PG is set with PSIZE x32.
@ Runs from SRAM on any Cortex-M (Thumb-1 instructions only, no stack).
@
@ The host streams the image through two buffers. Each buffer starts with a 20-byte header:
@   +0  byte count of the data that follows; 0 = empty, 0xFFFFFFFF = no more data
@   +4  flash address of the data
@   +8  result: 0, or the status register with the error bits that stopped the loader
@   +12 +16 (pages to erase: for the loader of the page families, left 0 here)
@ The loader programs a full buffer, marks it empty (count 0) and turns to the other one,
@ while the host fills the buffer just emptied.
@
@ In:  the words after the code, which the host writes with it: +0 first buffer, +4 address of
@      the status register SR, +8 second buffer, +12 (the page size: for the loader of the page
@      families); the core starts at the first instruction. The host has set CR.PG and PSIZE
@      x32.
@ Out: BKPT; on error the result word of the buffer is set and r1 names the word that failed.
@ The routine keeps r0-r6 as it found them in its own words before its parameters and puts
@ them back at its end (the F0/F1/F3 and F2/F4/F7 loaders not after an error, where r1 tells
@ what failed): with the host's r7, PC and xPSR the core is as it was.
        .syntax unified
        .thumb
        .text
        .global loader_f4
        .thumb_func
loader_f4:
        adr     r7, saved
        stmia   r7!, {r0, r1, r2, r3, r4, r5, r6}
        ldr     r0, params          @ first buffer
        ldr     r2, params + 4      @ SR
        ldr     r3, params + 8      @ second buffer
next:   ldr     r4, [r0]        @ byte count
        cmp     r4, #0
        beq     next            @ the host has not filled this buffer yet
        adds    r6, r4, #1
        beq     done            @ 0xFFFFFFFF: end of the image
        ldr     r1, [r0, #4]    @ flash address
        mov     r5, r0
        adds    r5, #20         @ the data follows the header
copy:   ldr     r6, [r5]
        str     r6, [r1]
busy:   ldr     r6, [r2]
        lsrs    r7, r6, #17     @ BSY is bit 16
        bcs     busy
        movs    r7, #0xF2       @ OPERR | WRPERR | PGAERR | PGPERR | PGSERR
        tst     r6, r7
        bne     error
        adds    r5, r5, #4
        adds    r1, r1, #4
        subs    r4, r4, #4
        bgt     copy
        movs    r6, #0
        str     r6, [r0]        @ buffer empty again
        mov     r6, r0          @ turn to the other buffer
        mov     r0, r3
        mov     r3, r6
        b       next
error:  str     r6, [r0, #8]
        b       stop            @ r1 names what failed
done:   adr     r7, saved
        ldm     r7!, {r0, r1, r2, r3, r4, r5, r6}
stop:   bkpt    #0
        .align  2
saved:  .space  28              @ r0-r6 from the start
params:
