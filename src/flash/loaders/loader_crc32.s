@ SPDX-License-Identifier: MIT
@ CRC-32 (the reflected polynomial 0xEDB88320, as zlib and Ethernet compute it) of ranges of
@ target memory, run from SRAM after programming so that verifying costs no read-back of the
@ flash over the debug link. Any Cortex-M (Thumb-1 instructions only, no stack).
@
@ In:  the words after the code, which the host writes with it: +0 list of ranges, +4 number
@      of ranges, +8 table of 256 words (the CRC of each byte value, written by the host); the
@      core starts at the first instruction.
@      Each range is two words: +0 start address, +4 byte count. The loader replaces the count
@      with the range's CRC-32 (initial value and final complement 0xFFFFFFFF).
@ Out: BKPT; the number of ranges (+4) is 0 once every range is done.
@ The routine keeps r0-r6 as it found them in its own words before its parameters and puts
@ them back at its end (the F0/F1/F3 and F2/F4/F7 loaders not after an error, where r1 tells
@ what failed): with the host's r7, PC and xPSR the core is as it was.
        .syntax unified
        .thumb
        .text
        .global crc32_ranges
        .thumb_func
crc32_ranges:
        adr     r7, saved
        stmia   r7!, {r0, r1, r2, r3, r4, r5, r6}
        ldm     r7!, {r0, r1, r2}   @ list of ranges, their number, the table
range:  cmp     r1, #0
        beq     done
        ldr     r3, [r0]        @ start address
        ldr     r4, [r0, #4]    @ byte count
        movs    r5, #0
        mvns    r5, r5          @ crc = 0xFFFFFFFF
        cmp     r4, #0
        beq     store
byte:   ldrb    r6, [r3]
        eors    r6, r5
        uxtb    r6, r6          @ (crc ^ byte) & 0xFF
        lsls    r6, r6, #2
        ldr     r6, [r2, r6]
        lsrs    r5, r5, #8
        eors    r5, r6          @ crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
        adds    r3, r3, #1
        subs    r4, r4, #1
        bne     byte
store:  mvns    r5, r5
        str     r5, [r0, #4]
        adds    r0, r0, #8
        subs    r1, r1, #1
        b       range
done:   adr     r3, params
        str     r1, [r3, #4]    @ every range done
        adr     r7, saved
        ldm     r7!, {r0, r1, r2, r3, r4, r5, r6}
        bkpt    #0
        .align  2
saved:  .space  28              @ r0-r6 from the start
params:
