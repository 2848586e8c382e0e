@ SPDX-License-Identifier: MIT
@ Sector erase routine for the H7 controllers: runs of sectors, each run in one bank through
@ that bank's CR (its SR follows it), each sector by CR = SER | sector number (| PSIZE), then
@ the same with START, and a wait until SR's busy bits are clear. Runs from SRAM on any
@ Cortex-M (Thumb-1 instructions only, no stack), so that the sectors of a write cost the host
@ one start and one wait instead of commands for every sector.
@
@ The host writes the routine with its parameters after the code and starts the core at its
@ first instruction; nothing else is set up in the core:
@   +0  SR's busy bits (BSY, QW)
@   +4  SR's error bits
@   +8  result, which the host sets to 0xFFFFFFFF: 0 once every sector is erased, or the SR
@       whose error bit stopped the routine
@   +12 with an error: the CR value of the sector whose erase failed
@   +16 with an error: the address of that bank's CR
@   +20 CR's START bit (where it is differs between the parts)
@   +24 the step of the sector number in CR (1 at its lowest bit)
@   +28 runs of sectors, three words each: the CR value of the run's first sector, the number
@       of sectors (consecutive numbers) and the address of the bank's CR; a run of 0 sectors
@       ends the list
@ Out: BKPT. Each bank's CR is 0 after its run; after an error it still selects the sector
@ that failed. The routine keeps r0-r6 in its own words before its parameters and puts them
@ back at its end: with the host's r7, PC and xPSR the core is as it was.
        .syntax unified
        .thumb
        .text
        .global loader_h7_erase
        .thumb_func
loader_h7_erase:
        adr     r7, saved
        stmia   r7!, {r0, r1, r2, r3, r4, r5, r6}
        ldr     r4, errors
        ldr     r2, start
        adds    r7, #28         @ the first run
run:    ldm     r7!, {r0, r1, r3}  @ CR of the run's first sector, its count, the bank's CR
        cmp     r1, #0
        beq     end
sector: str     r0, [r3]        @ CR selects the sector
        movs    r6, r0
        orrs    r6, r2
        str     r6, [r3]        @ START: the sector's erase starts
busy:   ldr     r5, [r3, #4]    @ SR
        ldr     r6, busybits
        tst     r5, r6
        bne     busy
        tst     r5, r4
        bne     fail            @ an error bit: r5 holds SR, r0 the sector's CR, r3 the CR
        ldr     r6, step
        adds    r0, r6          @ the next sector
        subs    r1, #1
        bne     sector
        str     r1, [r3]        @ the bank's CR idle
        b       run
end:    movs    r5, #0
fail:   adr     r7, params
        str     r5, [r7, #8]
        str     r0, [r7, #12]
        str     r3, [r7, #16]
        adr     r7, saved
        ldm     r7!, {r0, r1, r2, r3, r4, r5, r6}
        bkpt    #0
        .align  2
saved:  .space  28              @ r0-r6 from the start
params:
        .set    busybits, params
        .set    errors, params + 4
        .set    start, params + 20
        .set    step, params + 24
