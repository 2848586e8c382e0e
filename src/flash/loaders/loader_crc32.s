@ SPDX-License-Identifier: MIT
@ CRC-32 (the reflected polynomial 0xEDB88320, as zlib and Ethernet compute it) of ranges of
@ target memory, run from SRAM after programming so that verifying costs no read-back of the
@ flash over the debug link. Any Cortex-M (Thumb-1 instructions only, no stack).
@
@ In:  r0 = list of ranges, r1 = number of ranges, r2 = table of 256 words (the CRC of each
@      byte value, written by the host).
@      Each range is two words: +0 start address, +4 byte count. The loader replaces the count
@      with the range's CRC-32 (initial value and final complement 0xFFFFFFFF).
@ Out: BKPT; r1 = 0.
        .syntax unified
        .thumb
        .text
        .global crc32_ranges
        .thumb_func
crc32_ranges:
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
done:   bkpt    #0
