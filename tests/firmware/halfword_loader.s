@ SPDX-License-Identifier: MIT
@ Copies half-words from SRAM into flash or option bytes, as a programming tool's loader does.
@ In:  r0 destination, r1 source, r2 number of half-words, r3 address of the flash status
@      register, r4 its BSY mask, r5 its error mask.
@ Out: BKPT with r2 = 0 when all went in; with r2 the half-words left and r6 the status when
@      an error bit came up.
    .syntax unified
    .cpu cortex-m0
    .thumb
    .global _start
_start:
copy:
    ldrh r6, [r1]
    strh r6, [r0]
wait:
    ldr r6, [r3]
    tst r6, r4
    bne wait
    tst r6, r5
    bne done
    adds r0, r0, #2
    adds r1, r1, #2
    subs r2, r2, #1
    bne copy
done:
    bkpt #0
