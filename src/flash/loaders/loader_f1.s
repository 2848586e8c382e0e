@ SPDX-License-Identifier: MIT
@ Flash programming loader for the F0/F1/F3 controllers: erases the pages a buffer needs, then
@ half-word stores while CR.PG is set. Runs from SRAM on any Cortex-M (Thumb-1 instructions
@ only, no stack).
@
@ The host streams the image through two buffers. Each buffer starts with a 20-byte header:
@   +0  byte count of the data that follows; 0 = empty, 0xFFFFFFFF = no more data
@   +4  flash address of the data
@   +8  result: 0, or the status register with the error bits that stopped the loader
@   +12 first page to erase before the data is programmed
@   +16 end of the pages to erase (exclusive); not above +12: nothing to erase. Set to 0 once
@       the pages are erased.
@ The loader erases and programs a full buffer, marks it empty (count 0) and turns to the other
@ one, while the host fills the buffer just emptied: the erase of the next pages costs the host
@ no command of its own.
@
@ In:  the words after the code, which the host writes with it: +0 first buffer, +4 address of
@      the status register SR (CR and AR follow it), +8 second buffer, +12 page size; the core
@      starts at the first instruction. The host has set CR.PG.
@ Out: BKPT; on error the result word of the buffer is set and r1 names the half-word that
@      failed, or the page whose erase failed (then +16 is still set).
@ The routine keeps r0-r6 as it found them in its own words before its parameters and puts
@ them back at its end (the F0/F1/F3 and F2/F4/F7 loaders not after an error, where r1 tells
@ what failed): with the host's r7, PC and xPSR the core is as it was.
        .syntax unified
        .thumb
        .text
        .global loader_f1
        .thumb_func
loader_f1:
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
        ldr     r1, [r0, #12]   @ first page to erase
        ldr     r5, [r0, #16]   @ end of the pages to erase
        cmp     r1, r5
        bhs     program
erase:  movs    r6, #0x02       @ PER
        str     r6, [r2, #4]    @ CR
        str     r1, [r2, #8]    @ AR = the page
        movs    r6, #0x42       @ PER | STRT
        str     r6, [r2, #4]
ebusy:  ldr     r6, [r2]
        movs    r7, #0x01       @ BSY
        tst     r6, r7
        bne     ebusy
        movs    r7, #0x14       @ PGERR | WRPRTERR
        tst     r6, r7
        bne     error
        ldr     r7, params + 12 @ page size
        adds    r1, r1, r7      @ the next page
        cmp     r1, r5
        blo     erase
        movs    r6, #0x01       @ PG again
        str     r6, [r2, #4]
        movs    r6, #0
        str     r6, [r0, #16]   @ the pages are erased
program:
        ldr     r1, [r0, #4]    @ flash address
        mov     r5, r0
        adds    r5, #20         @ the data follows the header
copy:   ldrh    r6, [r5]
        strh    r6, [r1]
busy:   ldr     r6, [r2]
        movs    r7, #0x01       @ BSY
        tst     r6, r7
        bne     busy
        movs    r7, #0x14       @ PGERR | WRPRTERR
        tst     r6, r7
        bne     error
        adds    r5, r5, #2
        adds    r1, r1, #2
        subs    r4, r4, #2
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
