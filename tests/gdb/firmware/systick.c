// SPDX-License-Identifier: MIT
// Firmware for the GDB server's exception test, freestanding: SysTick every 1000 clocks with a
// handler that counts, and a thread that waits for the count.
#include <stdint.h>

extern uint32_t __stack_top;

#define SYST_CSR (*(volatile uint32_t *)0xE000E010)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018)

volatile uint32_t ticks;

__attribute__((noinline)) void count_tick(void) { ticks = ticks + 1; }

void SysTick_Handler(void) { count_tick(); }

__attribute__((noinline)) void wait_for_ticks(uint32_t n) {
  while (ticks < n) {
  }
}

__attribute__((noreturn)) void reset_handler(void) {
  ticks = 0;
  SYST_RVR = 999;
  SYST_CVR = 0;
  SYST_CSR = 7;  // enabled, with its exception, on the core clock
  for (uint32_t n = 1;; ++n) wait_for_ticks(n);
}

__attribute__((noreturn)) void fault_handler(void) {
  for (;;) {
  }
}

__attribute__((section(".vectors"), used)) const void *const vectors[16] = {
    &__stack_top,  reset_handler, fault_handler, fault_handler, fault_handler, fault_handler,
    fault_handler, 0,             0,             0,             0,             fault_handler,
    fault_handler, 0,             fault_handler, SysTick_Handler,
};
