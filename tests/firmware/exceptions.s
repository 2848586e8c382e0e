@ SPDX-License-Identifier: MIT
@ Programs that take exceptions, at fixed offsets from the start of flash so that the tests
@ can start them by setting the PC. Linked at 0x08000000. Handlers append a code to a log in
@ SRAM: LOG holds the count, the codes follow it word by word.
        .syntax unified
        .thumb

        .equ    TICKS, 0x20000000       @ SysTick handler count
        .equ    FLAGS, 0x20000008       @ bit 0: IRQ0 pends IRQ1; bit 1: HardFault faults again
        .equ    FAULT_RECORD, 0x20000020  @ IPSR, CFSR, HFSR, stacked PC, BFAR
        .equ    LOG, 0x20000100
        .equ    STIR, 0xE000EF00
        .equ    ICSR, 0xE000ED04
        .equ    NVIC_ISER, 0xE000E100
        .equ    NVIC_ISPR, 0xE000E200
        .equ    NVIC_IPR, 0xE000E400
        .equ    SHPR3, 0xE000ED20
        .equ    SHCSR, 0xE000ED24
        .equ    SYST_CSR, 0xE000E010

        .section .text
        .org 0x000
vectors:
        .word 0x20002000                @ initial main stack pointer
        .word systick_wait + 1          @ reset
        .word nmi_handler + 1           @ NMI
        .word fault_handler + 1         @ HardFault
        .word fault_handler + 1         @ MemManage
        .word fault_handler + 1         @ BusFault
        .word fault_handler + 1         @ UsageFault
        .org 0x038
        .word pendsv_handler + 1        @ PendSV
        .word systick_handler + 1       @ SysTick
        .word irq0_handler + 1          @ IRQ0
        .word irq1_handler + 1          @ IRQ1
        .word irq2_handler + 1          @ IRQ2
        .word irq3_handler + 1          @ IRQ3
        .word irq4_handler + 1          @ IRQ4
        .word irq5_handler + 1          @ IRQ5

@ 0x100: SysTick every 100 clocks with its exception; the thread waits for ten ticks.
        .org 0x100
systick_wait:
        ldr     r0, =SYST_CSR
        movs    r1, #99
        str     r1, [r0, #4]            @ RVR
        str     r1, [r0, #8]            @ CVR: cleared
        movs    r1, #7
        str     r1, [r0]                @ ENABLE, TICKINT, core clock
        ldr     r2, =TICKS
1:      ldr     r3, [r2]
        cmp     r3, #10
        blo     1b
        movs    r1, #0
        str     r1, [r0]                @ off again
        bkpt    #0x10
        b       .
        .ltorg

@ 0x200: priorities and masks. IRQ0 at priority 0x80, IRQ1 at 0x40.
@ 1. IRQ0 pended; its handler pends IRQ1, which preempts it: 0x10 0x20 0x11.
@ 2. PRIMASK set, both pended: the thread logs 1; CPSIE: IRQ1 first, then IRQ0:
@    0x01 0x20 0x10 0x11.
@ 3. BASEPRI 0x80, both pended: IRQ1 alone, the thread logs 3; BASEPRI 0: IRQ0:
@    0x20 0x03 0x10 0x11.
        .org 0x200
priorities:
        ldr     r4, =NVIC_IPR
        ldr     r5, =0x4080
        strh    r5, [r4]                @ IRQ0 0x80, IRQ1 0x40
        ldr     r4, =NVIC_ISER
        movs    r5, #3
        str     r5, [r4]
        ldr     r6, =FLAGS
        movs    r5, #1
        str     r5, [r6]                @ IRQ0 pends IRQ1
        ldr     r4, =NVIC_ISPR
        movs    r5, #1
        str     r5, [r4]                @ IRQ0
        dsb
        isb
        movs    r5, #0
        str     r5, [r6]
        cpsid   i
        movs    r5, #3
        str     r5, [r4]                @ both
        dsb
        isb
        movs    r0, #1
        bl      log
        cpsie   i
        isb
        movs    r5, #0x80
        msr     basepri, r5
        movs    r5, #3
        str     r5, [r4]
        dsb
        isb
        movs    r0, #3
        bl      log
        movs    r5, #0
        msr     basepri, r5
        isb
        bkpt    #0x20
        b       .
        .ltorg

@ 0x300: IRQ2 pends PendSV, which runs after it: 0x30 0x31 0x40.
        .org 0x300
pendsv_from_handler:
        ldr     r4, =SHPR3
        ldr     r5, =0x00F00000         @ PendSV at the lowest priority
        str     r5, [r4]
        ldr     r4, =NVIC_IPR
        movs    r5, #0x80
        strb    r5, [r4, #2]            @ IRQ2
        ldr     r4, =NVIC_ISER
        movs    r5, #4
        str     r5, [r4]
        ldr     r4, =STIR
        movs    r5, #2
        str     r5, [r4]
        dsb
        isb
        bkpt    #0x30
        b       .
        .ltorg

@ 0x380: thread mode on the process stack at 0x20001800; IRQ3 logs 0x50, its LR, MSP and
@ PSP; back in the thread, r7 holds SP.
        .org 0x380
process_stack:
        ldr     r0, =0x20001800
        msr     psp, r0
        movs    r0, #2
        msr     control, r0
        isb
        ldr     r4, =NVIC_ISER
        movs    r5, #8
        str     r5, [r4]
        ldr     r4, =STIR
        movs    r5, #3
        str     r5, [r4]
        dsb
        isb
        mov     r7, sp
        bkpt    #0x38
        b       .
        .ltorg

@ 0x400: an undefined instruction at 0x404; FLAGS bit 1 makes the fault handler fault again.
        .org 0x400
undefined:
        movs    r0, #0
        nop
        udf     #1
        b       .

@ 0x420: a load from unmapped memory.
        .org 0x420
bad_load:
        ldr     r0, =0x70000010
        ldr     r1, [r0]
        b       .
        .ltorg

@ 0x440: a store through a function that ran twice before, after its PUSH and a load that
@ succeeded in the same block: the third call's pointer is unmapped.
        .org 0x440
hot_fault:
        ldr     r4, =0x20000040
        movs    r5, #3
1:      mov     r0, r4
        cmp     r5, #1
        bne     2f
        ldr     r0, =0x70000020
2:      bl      store_through
        subs    r5, #1
        bne     1b
        b       .

        .org 0x460
store_through:
        push    {r4, lr}
        ldr     r1, [r4]
        strd    r1, r1, [r0, #8]        @ at 0x464; faults on the third call
        pop     {r4, pc}
        .ltorg

@ 0x480: a spinning thread, for the debugger to pend IRQ4 against.
        .org 0x480
spin:
        adds    r0, #1
        b       spin

@ 0x490-0x4DF: single accesses and divides for the traps of CCR (UNALIGN_TRP, DIV_0_TRP;
@ alignment always on ARMv6-M), each followed by a BKPT. The debugger sets r1 (the address),
@ r2 (the value stored or divided), r3 (a second value, the divisor) and r4.
        .org 0x490
store_word:
        str     r2, [r1]
        bkpt    #0x40
load_word:
        ldr     r0, [r1]                @ 0x494
        bkpt    #0x40
load_half:
        ldrh    r0, [r1]                @ 0x498
        bkpt    #0x40
store_multiple:
        stm     r1!, {r2, r3}           @ 0x49C
        bkpt    #0x40
load_dual:
        ldrd    r2, r3, [r1]            @ 0x4A0
        bkpt    #0x40
divide:
        sdiv    r0, r2, r3              @ 0x4A6
        bkpt    #0x40
it_stores:
        cmp     r2, r2                  @ 0x4AC
        itt     eq
        streq   r2, [r1]                @ 0x4B0: the first of two in the IT block
        streq   r2, [r4]
        bkpt    #0x40
load_exclusive:
        ldrex   r0, [r1]                @ 0x4B6
        bkpt    #0x40
@ The firmware sets the CCR bits in r5 itself, then loads from r1 and divides by r3.
ccr_then_access:
        ldr     r6, =0xE000ED14         @ 0x4BC: CCR
        ldr     r7, [r6]
        orrs    r7, r5
        str     r7, [r6]
        dsb
        isb
        ldr     r0, [r1]                @ 0x4CC
        sdiv    r0, r2, r3              @ 0x4CE
        bkpt    #0x40
        .ltorg

@ Appends r0 to the log; clobbers r1, r2.
        .org 0x500
log:
        ldr     r1, =LOG
        ldr     r2, [r1]
        adds    r2, #1
        str     r2, [r1]
        lsls    r2, r2, #2
        str     r0, [r1, r2]
        bx      lr
        .ltorg

systick_handler:
        ldr     r0, =TICKS
        ldr     r1, [r0]
        adds    r1, #1
        str     r1, [r0]
        bx      lr
        .ltorg

irq0_handler:
        push    {r4, lr}
        movs    r0, #0x10
        bl      log
        ldr     r4, =FLAGS
        ldr     r4, [r4]
        lsls    r4, r4, #31
        beq     1f
        ldr     r4, =STIR
        movs    r0, #1
        str     r0, [r4]
        dsb
        isb
1:      movs    r0, #0x11
        bl      log
        pop     {r4, pc}
        .ltorg

irq1_handler:
        push    {r4, lr}
        movs    r0, #0x20
        bl      log
        pop     {r4, pc}

irq2_handler:
        push    {r4, lr}
        movs    r0, #0x30
        bl      log
        ldr     r4, =ICSR
        ldr     r0, =0x10000000         @ PENDSVSET
        str     r0, [r4]
        dsb
        isb
        movs    r0, #0x31
        bl      log
        pop     {r4, pc}
        .ltorg

pendsv_handler:
        push    {r4, lr}
        movs    r0, #0x40
        bl      log
        pop     {r4, pc}

irq3_handler:
        push    {r4, lr}
        movs    r0, #0x50
        bl      log
        ldr     r0, [sp, #4]            @ LR as the handler found it
        bl      log
        mrs     r0, msp
        bl      log
        mrs     r0, psp
        bl      log
        pop     {r4, pc}

irq5_handler:                           @ leaves SVCall active as well
        ldr     r0, =SHCSR
        movs    r1, #0x80               @ SVCALLACT
        str     r1, [r0]
        movs    r0, #0x80
        b       log
        .ltorg

nmi_handler:
        cpsid   f                       @ not at NMI's priority
        bx      lr

irq4_handler:
        movs    r0, #0x60
        b       log

@ Every fault: IPSR, CFSR, HFSR, the stacked PC and BFAR into FAULT_RECORD, then a BKPT.
fault_handler:
        ldr     r3, =FLAGS
        ldr     r3, [r3]
        lsls    r3, r3, #30
        bpl     1f
        udf     #2                      @ a fault in the fault handler
1:      ldr     r3, =FAULT_RECORD
        mrs     r0, ipsr
        str     r0, [r3]
        ldr     r1, =0xE000ED28
        ldr     r0, [r1]
        str     r0, [r3, #4]            @ CFSR
        ldr     r0, [r1, #4]
        str     r0, [r3, #8]            @ HFSR
        ldr     r0, [r1, #16]
        str     r0, [r3, #16]           @ BFAR
        tst     lr, #4
        ite     eq
        mrseq   r0, msp
        mrsne   r0, psp
        ldr     r0, [r0, #24]
        str     r0, [r3, #12]           @ the stacked PC
        bkpt    #0xFF
        b       .
        .ltorg

@ 0x800: thread mode unprivileged on the process stack at 0x20001800, with PRIMASK set and
@ IRQ3 pending: the thread logs 0x70 and stops at a BKPT. Resumed after the BKPT with
@ PRIMASK clear, IRQ3 logs 0x50, its LR, MSP and PSP; back in the thread, r7 holds SP.
        .org 0x800
unprivileged:
        ldr     r0, =0x20001800
        msr     psp, r0
        ldr     r4, =NVIC_ISER
        movs    r5, #8
        str     r5, [r4]
        cpsid   i
        ldr     r4, =NVIC_ISPR
        str     r5, [r4]
        movs    r0, #3
        msr     control, r0             @ nPRIV and SPSEL
        isb
        movs    r0, #0x70
        bl      log
        bkpt    #0x60
        mov     r7, sp
        bkpt    #0x61
        b       .
        .ltorg

@ 0x880: NMI pended through ICSR; the CPSID f in its handler does not hold, so IRQ0, pended
@ after it, is taken: 0x10 0x11 0x06.
        .org 0x880
nmi_faultmask:
        ldr     r4, =ICSR
        ldr     r5, =0x80000000         @ NMIPENDSET
        str     r5, [r4]
        dsb
        isb
        ldr     r6, =FLAGS
        movs    r5, #0
        str     r5, [r6]                @ IRQ0 pends nothing
        ldr     r4, =NVIC_ISER
        movs    r5, #1
        str     r5, [r4]
        ldr     r4, =NVIC_ISPR
        str     r5, [r4]
        dsb
        isb
        movs    r0, #6
        bl      log
        bkpt    #0x68
        b       .
        .ltorg

@ 0x900: IRQ5 returns to thread mode with SVCall left active: 0x80 0x07 where that return is
@ allowed, else a UsageFault (INVPC) that the fault handler records.
        .org 0x900
thread_with_active:
        ldr     r4, =NVIC_ISER
        movs    r5, #0x20
        str     r5, [r4]
        ldr     r4, =STIR
        movs    r5, #5
        str     r5, [r4]
        dsb
        isb
        movs    r0, #7
        bl      log
        bkpt    #0x70
        b       .
        .ltorg

@ 0x980 (ARMv8-M): MSPLIM at 0x20001F00; moving SP below it at 0x988 is a UsageFault (STKOF).
        .org 0x980
stack_limit:
        ldr     r0, =0x20001F00
        .inst.w 0xF380880A              @ msr msplim, r0
        ldr     r0, =0x20001E00
        mov     sp, r0
        b       .
        .ltorg

@ 0xA00: thread mode drops its privilege (CONTROL.nPRIV, on MSP) and stores r1 at r0 (at
@ 0xA0A), then r1 at r2 in the same block; with no fault it stops at the BKPT. 0xA20: the
@ same with a load from r0 (at 0xA2A).
        .org 0xA00
unprivileged_store:
        movs    r3, #1
        msr     control, r3
        isb
        str     r1, [r0]
        str     r1, [r2]
        dsb
        isb
        bkpt    #0x80
        b       .

        .org 0xA20
unprivileged_load:
        movs    r3, #1
        msr     control, r3
        isb
        ldr     r1, [r0]
        str     r1, [r2]
        dsb
        isb
        bkpt    #0x80
        b       .

@ 0xA40: BASEPRI written as 0x1F, with IRQ0 at priority 0x10 and IRQ1 at 0 pended: IRQ1
@ alone logs (0x20), then the thread (0x0A) stops at a BKPT. Resumed after it, the thread logs
@ BASEPRI as MRS reads it, then writes 0x0F, which holds no implemented bit: IRQ0 goes (0x10
@ 0x11), and the thread logs 0x0B. Resumed after that BKPT: BASEPRI_MAX 0x0F (BASEPRI is 0:
@ taken, and none of it is implemented), a BKPT; resumed, BASEPRI_MAX 0x20, which BASEPRI 0
@ takes, and the thread logs BASEPRI.
        .org 0xA40
basepri_bits:
        ldr     r4, =NVIC_IPR
        movs    r5, #0x10
        strh    r5, [r4]                @ IRQ0 0x10, IRQ1 0
        ldr     r4, =NVIC_ISER
        movs    r5, #3
        str     r5, [r4]
        ldr     r6, =FLAGS
        movs    r5, #0
        str     r5, [r6]                @ IRQ0 pends nothing
        movs    r5, #0x1F
        msr     basepri, r5
        ldr     r4, =NVIC_ISPR
        movs    r5, #3
        str     r5, [r4]
        dsb
        isb
        movs    r0, #0x0A
        bl      log
        bkpt    #0x88
        mrs     r0, basepri
        bl      log
        movs    r5, #0x0F
        msr     basepri, r5
        isb
        movs    r0, #0x0B
        bl      log
        bkpt    #0x89
        movs    r5, #0x0F
        msr     basepri_max, r5
        bkpt    #0x8A
        movs    r5, #0x20
        msr     basepri_max, r5
        mrs     r0, basepri
        bl      log
        bkpt    #0x8B
        b       .
        .ltorg
